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
};

}  // namespace

void walkPairs(const YamlTree& tree, size_t node, const std::string& prefix, const PairSink& write) {
  const YamlNode& start = tree.nodes[node];
  if (start.kind == YamlKind::Document) {
    // The document's single child is walked under the empty prefix.
    if (start.end > node + 1) walkPairs(tree, node + 1, "", write);
    return;
  }
  if (start.kind != YamlKind::Mapping) return;  // nothing inside sequences, scalars or aliases is written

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
    if (n.kind == YamlKind::Scalar) {
      if (n.line == m.line) {
        enterName(m);
        write(path, tree.text(n));
      }
      m.line = n.line;
      m.nameIndex = c;
    } else if (n.kind == YamlKind::Mapping) {
      enterName(m);
      stack.push_back({c, c + 1, path.size()});
    }
    // Sequences and aliases leave the line and name alone and write nothing.
  }
}
