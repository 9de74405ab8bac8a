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
  uint32_t end;      // index one past the node's last descendant
  uint64_t line;     // 1-based line the node starts on (its anchor or tag, if it has one)
  std::string text;  // a scalar's content; empty for other kinds
};

// A document's nodes; the first is the document node, or the None node for a stream without one.
using YamlTree = std::vector<YamlNode>;

// Reads the first document of a YAML stream (UTF-8, or UTF-16 with a byte-order mark).
// Throws Error("yaml: ...") for a malformed stream.
YamlTree readYaml(std::string_view stream);
