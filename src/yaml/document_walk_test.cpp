#include "document_walk.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The pairs the walk finds under tree[node] with `prefix`, each as "key=value".
std::vector<std::string> walked(const std::string& stream, size_t node = 0, const std::string& prefix = "") {
  YamlTree tree = readYaml(stream);
  std::vector<std::string> out;
  walkPairs(tree, node, prefix, [&](const std::string& key, std::string_view value) {
    out.push_back(key + "=" + std::string(value));
  });
  return out;
}

TEST(DocumentWalkTest, PairsAKeyWithAValueThatStartsOnItsLine) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
    {"a: 1\nb: 2\n", {"/a=1", "/b=2"}},
    {"a:\n  b:\n    c: 1\n  d: 2\n", {"/a/b/c=1", "/a/d=2"}},
    {"a/b: 1\n", {"/a/b=1"}},
    {"a:\nb: 2\n", {"/a=", "/b=2"}},
    {"a: 1\na: 2\n", {"/a=1", "/a=2"}},
    {"motd: |\n  one\n  two\n", {"/motd=one\ntwo\n"}},
    // A value on the line after its key is not written, unless its anchor or tag starts there.
    {"a:\n  hello\nb: 2\n", {"/b=2"}},
    {"c: &v\n  hello\n", {"/c=hello"}},
    {"c: !!str\n  hello\n", {"/c=hello"}},
    // A flow mapping on one line pairs each value with the next key too.
    {"m: {x: 1, y: 2}\n", {"/m/x=1", "/m/1=y", "/m/y=2"}},
  };
  for (const auto& [stream, expected] : cases) EXPECT_EQ(expected, walked(stream)) << stream;
}

TEST(DocumentWalkTest, WritesNothingInsideSequencesOrBehindAliases) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
    {"", {}},
    {"# only a comment\n", {}},
    {"plain text\n", {}},
    {"- a: 1\n", {}},
    {"list: [1, 2]\nb: 2\n", {"/b=2"}},
    {"s:\n  - a: 1\n  - b: 2\nc: 3\n", {"/c=3"}},
    {"x: &a 1\ny: *a\n", {"/x=1"}},
    {"base: &b\n  k: 1\nsvc:\n  <<: *b\n", {"/base/k=1"}},
  };
  for (const auto& [stream, expected] : cases) EXPECT_EQ(expected, walked(stream)) << stream;
}

// The entries walkEntries reports: pairs as "key=value@line", unwritten keys as "key@line: why".
std::vector<std::string> entries(const std::string& stream) {
  YamlTree tree = readYaml(stream);
  std::vector<std::string> out;
  walkEntries(tree, 0, "", [&](const WalkEntry& e) {
    std::string at = "@" + std::to_string(e.line);
    out.push_back(e.unwritten ? e.key + at + ": " + e.unwritten : e.key + "=" + std::string(e.value) + at);
  });
  return out;
}

TEST(DocumentWalkTest, ReportsKeysWhoseValueIsNotWritten) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
    {"a: 1\nb:\n  c: 2\n", {"/a=1@1", "/b/c=2@3"}},
    {"svc:\n  mail:\n    ops@x.org\n  port: 1\n",
     {"/svc/mail@2: its value starts on a later line", "/svc/port=1@4"}},
    {"origins: [a, b]\nx: 1\n", {"/origins@1: its value is a sequence", "/x=1@2"}},
    {"s:\n  - a: 1\n", {"/s@1: its value is a sequence"}},
    {"x: &a 1\ny: *a\n", {"/x=1@1", "/y@2: its value is an alias"}},
    {"c: &v\n  hello\n", {"/c=hello@1"}},
    {"a:\nb: 2\n", {"/a=@1", "/b=2@2"}},
    {"m: {x: 1, y: 2}\n", {"/m/x=1@1", "/m/1=y@1", "/m/y=2@1"}},
    {"? [k]\n: 1\n", {}},
  };
  for (const auto& [stream, expected] : cases) EXPECT_EQ(expected, entries(stream)) << stream;
}

TEST(DocumentWalkTest, NamesTheLastSegmentOfEachKeyInTheTree) {
  // Each entry as "name|value"; the name ends its key after a "/" and points into the tree.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
    {"a: 1\nb:\n  c: 2\n", {"a|1", "c|2"}},
    {"a/b: 1\n'x''y': \"\\t\"\n", {"a/b|1", "x'y|\t"}},
    {"m: {x: 1, y: 2}\n", {"x|1", "1|y", "y|2"}},
    {"s: [1]\nv:\n  later\n", {"s|", "v|"}},
    {"\xC3\xA4:\n  '': 3\n", {"|3"}},
  };
  for (const auto& entry : cases) {
    const std::string& stream = entry.first;
    const std::vector<std::string>& expected = entry.second;
    YamlTree tree = readYaml(stream);
    std::vector<std::string> out;
    walkEntries(tree, 0, "/p", [&](const WalkEntry& e) {
      EXPECT_EQ(e.key, e.key.substr(0, e.key.size() - e.name.size() - 1) + "/" + std::string(e.name)) << stream;
      bool inTree = false;
      for (const std::string* buffer : {&tree.source, &tree.texts})
        inTree |= e.name.data() >= buffer->data() && e.name.data() + e.name.size() <= buffer->data() + buffer->size();
      EXPECT_TRUE(inTree) << stream;
      out.push_back(std::string(e.name) + "|" + std::string(e.value));
    });
    EXPECT_EQ(expected, out) << stream;
  }
}

TEST(DocumentWalkTest, WalksAMappingBelowTheDocumentUnderTheGivenPrefix) {
  // Node 1 is the document's top mapping; the document node itself always starts at the empty prefix.
  const std::string stream = "a: 1\nb:\n  c: 2\n";
  EXPECT_EQ((std::vector<std::string>{"/root/a=1", "/root/b/c=2"}), walked(stream, 1, "/root"));
  EXPECT_EQ((std::vector<std::string>{"/a=1", "/b/c=2"}), walked(stream, 0, "/root"));
}

}  // namespace
