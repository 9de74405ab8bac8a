/*
 * Folds slash-separated store keys into a tree and lays the tree out as a Document. findNode walks
 * a key segment by segment, finding or adding each child through a linear-probing hash index;
 * ToMap then needs only the nodes and their sibling links. Names are views into the keys, whose
 * bytes must outlive the tree.
 */
#include "key_tree.h"

#include <functional>

namespace {

size_t slotHash(uint32_t parent, std::string_view name) {
  return std::hash<std::string_view>{}(name) ^ (static_cast<size_t>(parent) * 0x9E3779B97F4A7C15ull);
}

// The slot holding (parent, name), or the empty slot where it would go.
size_t findSlot(const KeyTree& tree, uint32_t parent, std::string_view name) {
  // The mask needs a size that is a power of two. Probing ends because the index is kept at most
  // half full, so an empty slot exists.
  size_t mask = tree.index.size() - 1;
  for (size_t slot = slotHash(parent, name) & mask;; slot = (slot + 1) & mask) {
    uint32_t n = tree.index[slot];
    if (n == 0 || (tree.nodes[n].parent == parent && tree.nodes[n].Name == name)) return slot;
  }
}

void growIndex(KeyTree& tree) {
  std::vector<uint32_t> old = std::move(tree.index);
  tree.index.assign(old.empty() ? 1024 : old.size() * 2, 0);
  for (uint32_t n : old)
    if (n != 0) tree.index[findSlot(tree, tree.nodes[n].parent, tree.nodes[n].Name)] = n;
}

uint32_t addChild(KeyTree& tree, uint32_t parent, std::string_view name, size_t slot) {
  uint32_t child = static_cast<uint32_t>(tree.nodes.size());
  tree.nodes.push_back(Node{name, {}, 0, 0, 0, parent});
  // Taken after push_back, which may move the nodes and would leave an earlier reference dangling.
  Node& p = tree.nodes[parent];
  if (p.firstChild == 0)
    p.firstChild = child;
  else
    tree.nodes[p.lastChild].nextSibling = child;
  p.lastChild = child;
  tree.index[slot] = child;
  // With 1024 slots the 513th child triggers growth, which places every entry anew, so `slot` is
  // stale afterwards.
  if (++tree.indexed * 2 > tree.index.size()) growIndex(tree);
  return child;
}

}  // namespace

Node& findNode(KeyTree& tree, std::string_view key) {
  if (tree.index.empty()) growIndex(tree);
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  uint32_t current = 0;
  for (;;) {
    size_t slash = key.find('/');
    std::string_view segment = key.substr(0, slash);
    size_t slot = findSlot(tree, current, segment);
    if (uint32_t found = tree.index[slot]) {
      // After "a/b", the key "a/b/c" stops at b and gets b's node. A child added in this walk
      // skips the check, so a new path can go deeper.
      if (tree.nodes[found].firstChild == 0) return tree.nodes[found];  // a leaf absorbs the rest of the key
      current = found;
    } else {
      current = addChild(tree, current, segment, slot);
    }
    if (slash == std::string_view::npos) return tree.nodes[current];
    key.remove_prefix(slash + 1);
  }
}

Document ToMap(const KeyTree& tree) {
  // Breadth first, so that each map's entries stand next to each other; source[i] is the tree
  // node that document node i comes from.
  Document doc;
  doc.nodes.reserve(tree.nodes.size());
  std::vector<uint32_t> source;
  source.reserve(tree.nodes.size());
  doc.nodes.push_back(DocNode{});
  source.push_back(0);
  for (size_t i = 0; i < doc.nodes.size(); ++i) {
    const Node& node = tree.nodes[source[i]];
    if (node.firstChild == 0) {
      doc.nodes[i].text = node.Value;
      continue;
    }
    // For a root with children a and b, and c under a, the order is root, a, b, c: root gets first
    // 1 and count 2, a gets first 3 and count 1.
    uint32_t first = static_cast<uint32_t>(doc.nodes.size()), count = 0;
    for (uint32_t c = node.firstChild; c != 0; c = tree.nodes[c].nextSibling, ++count) {
      doc.nodes.push_back(DocNode{tree.nodes[c].Name, {}, 0, 0});
      source.push_back(c);
    }
    doc.nodes[i].first = first;
    doc.nodes[i].count = count;
  }
  return doc;
}
