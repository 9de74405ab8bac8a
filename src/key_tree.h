#pragma once

#include <cstdint>
#include <string_view>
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

// The key tree: every node in one array, the root first, with an index that finds a child by
// (parent, name) in constant time so that wide maps fold in linear time.
struct KeyTree {
  std::vector<Node> nodes{Node{"root", {}}};
  std::vector<uint32_t> index;  // open addressing over node numbers; 0 marks an empty slot
  size_t indexed = 0;           // children entered in the index
};

// The node whose Value the store key `key` sets, creating nodes as needed. A leaf met on the way
// absorbs the key: it is returned even when segments remain.
Node& findNode(KeyTree& tree, std::string_view key);

// The document value of the whole tree: a map per node with children, a leaf's Value otherwise.
Document ToMap(const KeyTree& tree);
