#include "document_walk.h"

#include <cstdint>
#include <vector>

namespace {

// A mapping being walked: where its children stand and what its last scalar child was.
struct MappingWalk {
  size_t node;
  size_t child;        // the next child to visit
  size_t prefixSize;   // length of the shared prefix while this mapping is walked
  uint64_t line = 0;   // start line of the last scalar child met, 0 before the first
  size_t nameIndex = 0;  // that scalar child's node, 0 before the first (its text is the name)
  bool valueNext = false;  // the next child is the value of the key before it
  size_t keyIndex = 0;     // that key's node when it is a scalar, otherwise 0
};

// Why the value `value` of the scalar key `key` is not written, or null when it is (or may be).
const char* unwrittenBecause(const YamlTree& tree, const YamlNode& key, const YamlNode& value) {
  switch (value.kind()) {
    case YamlKind::Sequence: return "its value is a sequence";
    case YamlKind::Alias: return "its value is an alias";
    case YamlKind::Scalar: return tree.line(value) == tree.line(key) ? nullptr : "its value starts on a later line";
    default: return nullptr;
  }
}

}  // namespace

void walkPairs(const YamlTree& tree, size_t node, const std::string& prefix, const PairSink& write) {
  walkEntries(tree, node, prefix, [&](const WalkEntry& entry) {
    if (!entry.unwritten) write(entry.key, entry.value);
  });
}

void walkEntries(const YamlTree& tree, size_t node, const std::string& prefix, const EntrySink& sink) {
  const YamlNode& start = tree.nodes[node];
  if (start.kind() == YamlKind::Document) {
    // The document's single child is walked under the empty prefix.
    if (start.end > node + 1) walkEntries(tree, node + 1, "", sink);
    return;
  }
  if (start.kind() != YamlKind::Mapping) return;  // nothing inside sequences, scalars or aliases is written

  // Nested mappings are walked with an explicit stack, so that deep nesting needs no deep recursion.
  // All of them share one prefix buffer: each level appends "/" + name and cuts it off again.
  std::string path = prefix;
  std::vector<MappingWalk> stack{{node, node + 1, path.size()}};
  // Sets the path to mapping m's prefix + "/" + the text of its last scalar child.
  auto enterName = [&](const MappingWalk& m) {
    path.resize(m.prefixSize);
    path += "/";
    if (m.nameIndex) path += tree.text(tree.nodes[m.nameIndex]);
  };
  while (!stack.empty()) {
    MappingWalk& m = stack.back();
    if (m.child >= tree.nodes[m.node].end) {
      stack.pop_back();
      if (!stack.empty()) path.resize(stack.back().prefixSize);
      continue;
    }
    size_t c = m.child;
    const YamlNode& n = tree.nodes[c];
    m.child = n.end;
    // Keys and values alternate among a mapping's children; a scalar key whose value is not
    // written is reported under the path the key names.
    if (!m.valueNext) {
      m.keyIndex = n.kind() == YamlKind::Scalar ? c : 0;
    } else if (m.keyIndex) {
      const YamlNode& key = tree.nodes[m.keyIndex];
      if (const char* why = unwrittenBecause(tree, key, n)) {
        std::string_view name = tree.text(key);
        std::string named = path.substr(0, m.prefixSize) + "/" + std::string(name);
        sink(WalkEntry{named, name, {}, tree.line(key), why});
      }
    }
    m.valueNext = !m.valueNext;
    if (n.kind() == YamlKind::Scalar) {
      uint64_t line = tree.line(n);
      if (line == m.line) {
        enterName(m);
        sink(WalkEntry{path, tree.text(tree.nodes[m.nameIndex]), tree.text(n), line, nullptr});
      }
      m.line = line;
      m.nameIndex = c;
    } else if (n.kind() == YamlKind::Mapping) {
      enterName(m);
      stack.push_back({c, c + 1, path.size()});
    }
    // Sequences and aliases leave the line and name alone and write nothing.
  }
}
