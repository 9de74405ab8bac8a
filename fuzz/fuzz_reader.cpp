// Arbitrary bytes as a bootstrap file: read them as YAML and walk the document as provisioning
// does, discarding the pairs. A malformed file may only end in Error; anything else (a crash, a
// sanitizer report, another exception, a hang) is a fault. A UTF-8 byte-order mark in front of a
// stream without a mark of its own is skipped, so it must change nothing: the same tree, or the
// same error text. A stream that reads without error must give each scalar the text that libyaml
// gives it once every escaped single quote of a double-quoted scalar is spelled "\x27".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <yaml.h>

#include <vector>

#include "document_walk.h"
#include "error.h"
#include "yaml_reader.h"

namespace {

// Aborts when the tree breaks its own layout: each node's subtree is a run of the nodes after it,
// nested inside its parent's run, and each scalar's text lies within the buffer it names.
void checkTree(const YamlTree& tree) {
  if (tree.nodes.empty()) std::abort();
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    const YamlNode& n = tree.nodes[i];
    if (n.end <= i || n.end > tree.nodes.size()) std::abort();
    YamlTree::Span span = tree.span(n);
    size_t size = (span.inSource ? tree.source : tree.texts).size();
    if (span.start > size || span.size > size - span.start) std::abort();
    if (n.kind() != YamlKind::Mapping && n.kind() != YamlKind::Sequence && n.kind() != YamlKind::Document &&
        n.end != i + 1)
      std::abort();
    for (size_t c = i + 1; c < n.end; c = tree.nodes[c].end)
      if (tree.nodes[c].end > n.end) std::abort();
  }
}

// The tree of the stream, or the error text that reading it ended in.
struct Outcome {
  std::optional<YamlTree> tree;
  std::string error;
};

Outcome read(std::string_view stream) {
  try {
    return {readYaml(std::string(stream)), ""};
  } catch (const Error& e) {
    return {std::nullopt, e.what()};
  }
}

// The byte offset of character `index` in a UTF-8 text.
size_t byteOffset(std::string_view text, size_t index) {
  size_t offset = 0;
  for (; index > 0 && offset < text.size(); --index) {
    unsigned char lead = static_cast<unsigned char>(text[offset]);
    offset += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return offset;
}

// The scalar texts of the first document as libyaml reads them, where each escaped single quote
// that libyaml stops at is rewritten as "\x27" and the text read again from the start; nothing
// when libyaml stops for any other reason.
std::optional<std::vector<std::string>> referenceScalars(std::string text) {
  for (;;) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    std::vector<std::string> scalars;
    bool failed = false, done = false;
    size_t escapeAt = std::string::npos;
    while (!done) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        failed = true;
        size_t at = byteOffset(text, parser.problem_mark.index);
        if (parser.problem && std::string_view(parser.problem) == "found unknown escape character" &&
            std::string_view(text).substr(at, 2) == "\\'")
          escapeAt = at;
        break;
      }
      if (event.type == YAML_SCALAR_EVENT)
        scalars.emplace_back(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
      done = event.type == YAML_DOCUMENT_END_EVENT || event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    if (escapeAt != std::string::npos) {
      text.replace(escapeAt, 2, "\\x27");
      continue;
    }
    if (failed) return std::nullopt;
    return scalars;
  }
}

// Aborts when a tree read without error holds other scalar texts than libyaml's reading.
void checkScalarsAgainstLibyaml(std::string_view stream, const YamlTree& tree) {
  std::optional<std::vector<std::string>> reference = referenceScalars(std::string(stream));
  std::vector<std::string> ours;
  for (const YamlNode& n : tree.nodes)
    if (n.kind() == YamlKind::Scalar) ours.emplace_back(tree.text(n));
  if (!reference || *reference != ours) {
    std::fprintf(stderr, "fuzz_reader: scalar texts differ from libyaml's reading\n");
    std::abort();
  }
}

bool sameTree(const YamlTree& a, const YamlTree& b) {
  if (a.nodes.size() != b.nodes.size()) return false;
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const YamlNode &x = a.nodes[i], &y = b.nodes[i];
    if (x.kind() != y.kind() || x.end != y.end || a.line(x) != b.line(y) || a.text(x) != b.text(y)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  Outcome outcome = read(stream);

  // Only the first bytes can be a mark: after an added one, a stream's own mark would be read as
  // UTF-8 content. Any other stream must read alike with and without the mark.
  if (!stream.starts_with("\xFF\xFE") && !stream.starts_with("\xFE\xFF") && !stream.starts_with("\xEF\xBB\xBF")) {
    Outcome marked = read("\xEF\xBB\xBF" + std::string(stream));
    if (marked.error != outcome.error || marked.tree.has_value() != outcome.tree.has_value() ||
        (outcome.tree && !sameTree(*outcome.tree, *marked.tree))) {
      std::fprintf(stderr, "fuzz_reader: a leading byte-order mark changes the outcome: \"%s\" / \"%s\"\n",
                   outcome.error.c_str(), marked.error.c_str());
      std::abort();
    }
  }
  if (!outcome.tree) return 0;

  const YamlTree& tree = *outcome.tree;
  checkTree(tree);
  bool marked = stream.starts_with("\xFF\xFE") || stream.starts_with("\xFE\xFF") || stream.starts_with("\xEF\xBB\xBF");
  if (!marked) checkScalarsAgainstLibyaml(stream, tree);
  walkPairs(tree, 0, "", [&](const std::string& key, std::string_view) {
    // Every key is formed from the root.
    if (key.empty() || key[0] != '/') std::abort();
  });
  return 0;
}
