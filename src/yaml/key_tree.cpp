#include "key_tree.h"

#include <functional>

namespace {

size_t slotHash(uint32_t parent, std::string_view name) {
  return std::hash<std::string_view>{}(name) ^ (static_cast<size_t>(parent) * 0x9E3779B97F4A7C15ull);
}

// The slot holding (parent, name), or the empty slot where it would go.
size_t findSlot(const KeyTree& tree, uint32_t parent, std::string_view name) {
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
  Node& p = tree.nodes[parent];
  if (p.firstChild == 0)
    p.firstChild = child;
  else
    tree.nodes[p.lastChild].nextSibling = child;
  p.lastChild = child;
  tree.index[slot] = child;
  if (++tree.indexed * 2 > tree.index.size()) growIndex(tree);
  return child;
}

// The child of `parent` named `name`, created when there is none.
uint32_t childNamed(KeyTree& tree, uint32_t parent, std::string_view name) {
  size_t slot = findSlot(tree, parent, name);
  if (uint32_t found = tree.index[slot]) return found;
  return addChild(tree, parent, name, slot);
}

}  // namespace

Node& findNode(KeyTree& tree, std::string_view key) {
  if (tree.index.empty()) growIndex(tree);
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  uint32_t current = 0;
  for (size_t depth = 0;; ++depth) {
    size_t slash = key.find('/');
    std::string_view segment = key.substr(0, slash);
    bool existed = true;
    uint32_t next;
    if (depth < tree.lastPath.size() && tree.lastPath[depth].first == segment) {
      next = tree.lastPath[depth].second;
    } else {
      tree.lastPath.resize(depth);
      uint32_t before = static_cast<uint32_t>(tree.nodes.size());
      next = childNamed(tree, current, segment);
      existed = next < before;
      tree.lastPath.emplace_back(segment, next);
    }
    // A leaf met on the way absorbs the rest of the key.
    if (existed && tree.nodes[next].firstChild == 0) return tree.nodes[next];
    current = next;
    if (slash == std::string_view::npos) return tree.nodes[current];
    key.remove_prefix(slash + 1);
  }
}

void dropIndex(KeyTree& tree) {
  std::vector<uint32_t>().swap(tree.index);
  tree.indexed = 0;
  tree.lastPath.clear();
}

Document ToMap(const KeyTree& tree) {
  // Breadth first, so that each map's entries stand next to each other. Until a document node is
  // reached, its `first` holds the tree node it comes from; then it is set to its own entries.
  Document doc;
  doc.nodes.reserve(tree.nodes.size());
  doc.nodes.push_back(DocNode{});
  for (size_t i = 0; i < doc.nodes.size(); ++i) {
    const Node& node = tree.nodes[doc.nodes[i].first];
    doc.nodes[i].first = 0;
    if (node.firstChild == 0) {
      doc.nodes[i].text = node.Value;
      continue;
    }
    uint32_t first = static_cast<uint32_t>(doc.nodes.size()), count = 0;
    for (uint32_t c = node.firstChild; c != 0; c = tree.nodes[c].nextSibling, ++count)
      doc.nodes.push_back(DocNode{tree.nodes[c].Name, {}, c, 0});
    doc.nodes[i].first = first;
    doc.nodes[i].count = count;
  }
  return doc;
}
