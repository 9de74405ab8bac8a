#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// One node of an export's document: a text, or a map whose entries are further nodes.
struct DocNode {
  std::string_view name;  // the node's key in its parent map; unused for the top node
  std::string_view text;  // a text node's content
  uint32_t first = 0;     // a map's entries are nodes[first, first + count), in no particular order
  uint32_t count = 0;     // 0 for a text; a map has at least one entry
};

// The document an export writes. nodes[0] is the top node: a map, or the empty text when
// nothing was exported. The texts are views into the key tree the document was made from.
struct Document {
  std::vector<DocNode> nodes;
};
