#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "document.h"

// One path segment of the exported keys. A node without children is where a key's path ended,
// and its Value is that key's value. Names and values are views into the bytes the store returned.
struct Node {
  std::string_view Name;
  std::string_view Value;
  // The children, in order of first appearance, as a list linked through nextSibling (0 = none:
  // node 0 is the root, which is never a child).
  uint32_t firstChild = 0;
  uint32_t lastChild = 0;
  uint32_t nextSibling = 0;
  uint32_t parent = 0;
};

// The key tree: every node numbered in order of creation, the root first, with an index that
// finds a child by (parent, name) in constant time so that wide maps fold in linear time. The
// nodes sit in a deque, which grows without moving or doubling what it already holds.
struct KeyTree {
  std::deque<Node> nodes{Node{"root", {}}};
  std::vector<uint32_t> index;  // open addressing over node numbers; 0 marks an empty slot
  size_t indexed = 0;           // children entered in the index
  // The segments of the last key fed and the node each one reached. Keys arrive sorted, so the next
  // key mostly shares its first segments and finds their nodes here without a lookup.
  std::vector<std::pair<std::string_view, uint32_t>> lastPath;
};

// The node whose Value the store key `key` sets, creating nodes as needed. A leaf met on the way
// absorbs the key: it is returned even when segments remain.
Node& findNode(KeyTree& tree, std::string_view key);

// Frees the child index once every key has been fed; findNode must not be called afterwards.
void dropIndex(KeyTree& tree);

// The document value of the whole tree: a map per node with children, a leaf's Value otherwise.
Document ToMap(const KeyTree& tree);
