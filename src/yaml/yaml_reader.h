#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a YAML node is; None stands for a stream without any document.
enum class YamlKind : uint8_t { None, Document, Mapping, Sequence, Scalar, Alias };

// One node of a YAML document. Nodes are stored in document order (each node before its children),
// so a node's subtree is the run of nodes up to, not including, `end`.
struct YamlNode {
  YamlKind kind;
  uint32_t end;         // index one past the node's last descendant
  uint64_t line;        // 1-based line the node starts on (its anchor or tag, if it has one)
  uint64_t textStart;   // a scalar's content in YamlTree::texts; empty for other kinds
  uint64_t textSize;
};

// A document's nodes; the first is the document node, or the None node for a stream without one.
// All scalar contents live in one buffer, so the tree costs no allocation per node.
struct YamlTree {
  std::vector<YamlNode> nodes;
  std::string texts;

  // The content of a scalar node.
  std::string_view text(const YamlNode& node) const { return std::string_view(texts).substr(node.textStart, node.textSize); }
};

// Reads the first document of a YAML stream (UTF-8, or UTF-16 with a byte-order mark).
// Throws Error("yaml: ...") for a malformed stream.
YamlTree readYaml(std::string_view stream);
