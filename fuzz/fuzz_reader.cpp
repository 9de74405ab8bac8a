// Arbitrary bytes as a bootstrap file: read them as YAML and walk the document as provisioning
// does, discarding the pairs. A malformed file may only end in Error; anything else (a crash, a
// sanitizer report, another exception, a hang) is a fault. A UTF-8 byte-order mark in front of a
// stream without a mark of its own is skipped, so it must change nothing: the same tree, or the
// same error text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "provision.h"
#include "yaml_reader.h"

namespace {

// Aborts when the tree breaks its own layout: each node's subtree is a run of the nodes after it,
// nested inside its parent's run, and each scalar's text lies within the text buffer.
void checkTree(const YamlTree& tree) {
  if (tree.nodes.empty()) std::abort();
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    const YamlNode& n = tree.nodes[i];
    if (n.end <= i || n.end > tree.nodes.size()) std::abort();
    if (n.textStart > tree.texts.size() || n.textSize > tree.texts.size() - n.textStart) std::abort();
    if (n.kind != YamlKind::Mapping && n.kind != YamlKind::Sequence && n.kind != YamlKind::Document &&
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
    return {readYaml(stream), ""};
  } catch (const Error& e) {
    return {std::nullopt, e.what()};
  }
}

bool sameTree(const YamlTree& a, const YamlTree& b) {
  if (a.nodes.size() != b.nodes.size()) return false;
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const YamlNode &x = a.nodes[i], &y = b.nodes[i];
    if (x.kind != y.kind || x.end != y.end || x.line != y.line || a.text(x) != b.text(y)) return false;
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
  walkPairs(tree, 0, "", [&](const std::string& key, std::string_view) {
    // Every key is formed from the root.
    if (key.empty() || key[0] != '/') std::abort();
  });
  return 0;
}
