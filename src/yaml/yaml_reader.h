#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a YAML node is; None stands for a stream without any document.
enum class YamlKind : uint8_t { None, Document, Mapping, Sequence, Scalar, Alias };

// One node of a YAML document, packed into 16 bytes; YamlTree reads and writes its packed fields.
// Nodes are stored in document order (each node before its children), so a node's subtree is the
// run of nodes up to, not including, `end`.
class YamlNode {
 public:
  uint32_t end;  // index one past the node's last descendant

  // What the node is.
  YamlKind kind() const { return static_cast<YamlKind>(bits_ & kKindMask); }

 private:
  friend struct YamlTree;
  static constexpr uint32_t kKindMask = 7;      // bits 0-2: the kind
  static constexpr uint32_t kInSource = 1 << 3;  // bit 3: the content is a slice of YamlTree::source
  static constexpr uint32_t kWide = 1 << 4;      // bit 4: line and content are in YamlTree::wide
  static constexpr int kSizeShift = 5;           // bits 5-31: the content's size

  uint32_t line_;   // 1-based line the node starts on (its anchor or tag, if it has one)
  uint32_t start_;  // a scalar's content: offset in source or texts; for a wide node, its index in wide
  uint32_t bits_;
};
static_assert(sizeof(YamlNode) == 16);

// A document's nodes; the first is the document node, or the None node for a stream without one.
// A scalar's content is a slice of the source text when it is written there byte for byte, as
// most are; the others live in one buffer of their own, so the tree costs no allocation per node.
struct YamlTree {
  // Where a scalar's content lies: `size` bytes at `start` of source, or of texts.
  struct Span {
    bool inSource;
    uint64_t start;
    uint64_t size;
  };
  // The line and content of a node whose figures do not fit its packed fields.
  struct Wide {
    uint64_t line;
    Span span;
  };

  std::vector<YamlNode> nodes;
  std::string source;       // the stream as UTF-8, as the reader left it (see yaml_reader.cpp)
  std::string texts;        // the contents that are no slice of source
  std::vector<Wide> wide;   // the rare nodes whose line, offset or size does not fit a YamlNode

  // Appends a node that ends right after itself; returns its index.
  uint32_t add(YamlKind kind, uint64_t line, Span span = {false, 0, 0});
  // The line a node starts on, 1-based.
  uint64_t line(const YamlNode& node) const {
    return (node.bits_ & YamlNode::kWide) ? wide[node.start_].line : node.line_;
  }
  // Where a node's content lies (empty for other kinds than scalars).
  Span span(const YamlNode& node) const {
    if (node.bits_ & YamlNode::kWide) return wide[node.start_].span;
    return {(node.bits_ & YamlNode::kInSource) != 0, node.start_, node.bits_ >> YamlNode::kSizeShift};
  }
  // The content of a scalar node.
  std::string_view text(const YamlNode& node) const {
    Span s = span(node);
    return std::string_view(s.inSource ? source : texts).substr(s.start, s.size);
  }

  // Above these, a node's figures go to `wide`; a test may lower them to take that path.
  uint64_t maxLine = UINT32_MAX, maxStart = UINT32_MAX, maxSize = UINT32_MAX >> YamlNode::kSizeShift;
};

// Reads the first document of a YAML stream (UTF-8, or UTF-16 with a byte-order mark), which the
// tree keeps as its source. Throws Error("yaml: ...") for a malformed stream.
YamlTree readYaml(std::string stream);
