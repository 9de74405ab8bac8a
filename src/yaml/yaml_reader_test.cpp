#include "yaml_reader.h"

#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "document_walk.h"
#include "error.h"

namespace {

using namespace std::string_literals;

const std::string kBom = "\xEF\xBB\xBF";

// The pairs the walk finds in the stream, each as "key=value", or the error text of reading it.
std::vector<std::string> pairsOrError(const std::string& stream) {
  std::vector<std::string> out;
  try {
    YamlTree tree = readYaml(stream);
    walkPairs(tree, 0, "", [&](const std::string& key, std::string_view value) {
      out.push_back(key + "=" + std::string(value));
    });
  } catch (const Error& e) {
    out.push_back(e.what());
  }
  return out;
}

TEST(YamlReaderTest, ReadsWhatFollowsAUtf8ByteOrderMarkAsUtf8) {
  // The bytes of a UTF-16 mark after it are not a second choice of encoding but invalid UTF-8.
  for (const std::string& rest : {"\xFF\xFE"s, "\xFE\xFF"s, "\xFF\xFE" "a\0:\0 \0" "1\0"s}) {
    EXPECT_EQ(std::vector<std::string>{"yaml: invalid leading UTF-8 octet"}, pairsOrError(kBom + rest));
  }
}

TEST(YamlReaderTest, FindsEscapesAfterASecondByteOrderMark) {
  // The reader checks some escapes itself, at the character positions libyaml reports: a second
  // mark at the start is a character of the text like any other, and must be counted as one.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
    {"a: \"it\\'s\"\n", {"/a=it's"}},
    {"a: \"x\\/\"\n", {"yaml: found unknown escape character"}},
    {"\"\\'", {"yaml: found unexpected end of stream"}},
  };
  for (const auto& [stream, expected] : cases) {
    EXPECT_EQ(expected, pairsOrError(kBom + stream)) << stream;
    EXPECT_EQ(expected, pairsOrError(kBom + kBom + stream)) << stream;
  }
}

TEST(YamlReaderTest, ChecksEscapesInTheScalarItselfNotInWhatPrecedesIt) {
  // A tag, an anchor or a comment before a double-quoted scalar may hold quotes and backslashes of
  // its own; only the scalar's own escapes count.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
    {"a: !!str # \"c\\/ x\n  \"ok\"\n", {"/a=ok"}},
    {"a: &x # \"c\\/ x\n  \"ok\"\n", {"/a=ok"}},
    {"a: !!str # \"\n  \"x\\/y\"\n", {"yaml: line 2: found unknown escape character"}},
    {"a: &x # \"\n  \"x\\/y\"\n", {"yaml: line 2: found unknown escape character"}},
    {"a: \"x\\/y\"\n", {"yaml: found unknown escape character"}},
    {"a: \"x\\\\/y\"\n", {"/a=x\\/y"}},
    {"a: \"\\\"\\/\"\n", {"yaml: found unknown escape character"}},
    {"a: 1\nb: \"one\n  two \\/\"\n", {"yaml: line 2: found unknown escape character"}},
  };
  for (const auto& [stream, expected] : cases) EXPECT_EQ(expected, pairsOrError(stream)) << stream;
}

TEST(YamlReaderTest, ReadsAnEscapedSingleQuoteOnlyInDoubleQuotedScalars) {
  // Elsewhere a backslash is an ordinary character, also right before a quote that ends a scalar.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
    {"a: \"it\\'s\"\nb: \"\\'\\'\"\n", {"/a=it's", "/b=''"}},
    {"a: \"\\\\'\"\nb: \"\\\\\\'\"\n", {"/a=\\'", "/b=\\'"}},
    {"a: 'C:\\'\nb: '\\''x'\n", {"/a=C:\\", "/b=\\'x"}},
    {"a: x\\'y\nb: |\n  \\'\n  ^\\'\n", {"/a=x\\'y", "/b=\\'\n^\\'\n"}},
    {"a: \\'x\n\\'b: 1\n", {"/a=\\'x", "/\\'b=1"}},
    {"a: \"^\\'^\\x5E\\u005e\\'\"\n", {"/a=^'^^^'"}},
    {"a: '^\\'  # ^\\'\nb: ^\\'^ # \\'\n", {"/a=^\\", "/b=^\\'^"}},
    {"a: >-  # ^\\'\n  ^\\'\n\n  x\n", {"/a=^\\'\nx"}},
    {"a: !t\\'x 1\n", {"yaml: did not find expected whitespace or line break"}},
    {"\"\\'", {"yaml: found unexpected end of stream"}},
    {"{\"a\\'\": \"b\\'\", c: d}\n", {"/a'=b'", "/b'=c", "/c=d"}},
  };
  for (const auto& [stream, expected] : cases) EXPECT_EQ(expected, pairsOrError(stream)) << stream;
}

// Each scalar of the stream as "text@source" when its content is a slice of the tree's source, or
// "text@copy" when it was copied.
std::vector<std::string> scalars(const std::string& stream) {
  YamlTree tree = readYaml(stream);
  std::vector<std::string> out;
  for (const YamlNode& n : tree.nodes)
    if (n.kind() == YamlKind::Scalar)
      out.push_back(std::string(tree.text(n)) + (tree.span(n).inSource ? "@source" : "@copy"));
  return out;
}

TEST(YamlReaderTest, TakesAScalarFromTheSourceWhenItIsWrittenThereByteForByte) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
    {"a: plain text\n", {"a@source", "plain text@source"}},
    {"a: one\n  two\n", {"a@source", "one two@copy"}},
    {"a: 'single'\n", {"a@source", "single@source"}},
    {"a: 'it''s'\n", {"a@source", "it's@copy"}},
    {"a: \"double\"\n", {"a@source", "double@source"}},
    {"a: \"tab\\there\"\n", {"a@source", "tab\there@copy"}},
    {"a: 'one\n  two'\n", {"a@source", "one two@copy"}},
    {"a: |\n  line\n", {"a@source", "line\n@copy"}},
    {"a: >-\n  one\n  two\n", {"a@source", "one two@copy"}},
    {"a:\nb: ''\n", {"a@source", "@source", "b@source", "@source"}},
    {"\xC3\xA4: '\xC3\xBC\xE2\x82\xAC x'\n\xF0\x9F\x98\x80: \"\xC3\xA9\"\n",
     {"\xC3\xA4@source", "\xC3\xBC\xE2\x82\xAC x@source", "\xF0\x9F\x98\x80@source", "\xC3\xA9@source"}},
    {"\xC3\xA4: \"\xC3\xBC\\n\"\nb: c\n", {"\xC3\xA4@source", "\xC3\xBC\n@copy", "b@source", "c@source"}},
    // A UTF-16 stream's source is its UTF-8 form.
    {"\xFF\xFE" "a\0:\0 \0\xE4\0\n\0"s, {"a@source", "\xC3\xA4@source"}},
    {"\xFE\xFF" "\0a\0:\0 \0'\0x\0'"s, {"a@source", "x@source"}},
    // After a UTF-8 mark, which the source keeps.
    {kBom + "a: b\n", {"a@source", "b@source"}},
    // Where an escaped single quote stands in the file, the source holds a stand-in for its backslash.
    {"a: \"it\\'s\"\nb: x^y\nc: x\\'y\nd: 'z'\n",
     {"a@source", "it's@copy", "b@source", "x^y@source", "c@source", "x\\'y@copy", "d@source", "z@source"}},
    {"&x a: !!str \"v\"\nb: *x\n", {"a@source", "v@source", "b@source"}},
  };
  for (const auto& [stream, expected] : cases) EXPECT_EQ(expected, scalars(stream)) << stream;
}

TEST(YamlReaderTest, KeepsItsTextsWhenMoved) {
  // A short source lives inside the string itself and moves with it.
  YamlTree tree = readYaml("a: b\nc: 'd''e'\n");
  YamlTree moved = std::move(tree);
  std::vector<std::string> texts;
  for (const YamlNode& n : moved.nodes)
    if (n.kind() == YamlKind::Scalar) texts.emplace_back(moved.text(n));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d'e"}), texts);
}

TEST(YamlReaderTest, KeepsWhatDoesNotFitANodeAside) {
  // Lowered limits send small figures where a line past 2^32, an offset past 4 GiB or a content
  // past 128 MiB would go.
  YamlTree tree;
  tree.source = "key: value";
  tree.texts = "copied";
  tree.maxStart = 2;
  tree.maxSize = 5;
  uint32_t document = tree.add(YamlKind::Document, 1);
  uint32_t mapping = tree.add(YamlKind::Mapping, uint64_t(1) << 40);
  tree.add(YamlKind::Scalar, uint64_t(1) << 40, {true, 0, 3});
  tree.add(YamlKind::Scalar, uint64_t(1) << 40, {true, 5, 5});
  tree.add(YamlKind::Scalar, 7, {false, 0, 6});
  tree.add(YamlKind::Scalar, 7, {true, 2, 3});
  tree.add(YamlKind::Scalar, 7, {false, 1, 4});
  tree.nodes[mapping].end = tree.nodes[document].end = static_cast<uint32_t>(tree.nodes.size());
  EXPECT_EQ(4u, tree.wide.size());  // all but the document and the last two

  const std::tuple<YamlKind, uint64_t, std::string, bool> expected[] = {
    {YamlKind::Document, 1, "", false},
    {YamlKind::Mapping, uint64_t(1) << 40, "", false},
    {YamlKind::Scalar, uint64_t(1) << 40, "key", true},
    {YamlKind::Scalar, uint64_t(1) << 40, "value", true},
    {YamlKind::Scalar, 7, "copied", false},
    {YamlKind::Scalar, 7, "y: ", true},
    {YamlKind::Scalar, 7, "opie", false},
  };
  ASSERT_EQ(std::size(expected), tree.nodes.size());
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    const auto& [kind, line, text, inSource] = expected[i];
    const YamlNode& n = tree.nodes[i];
    EXPECT_EQ(kind, n.kind()) << i;
    EXPECT_EQ(line, tree.line(n)) << i;
    EXPECT_EQ(text, tree.text(n)) << i;
    EXPECT_EQ(inSource, tree.span(n).inSource) << i;
  }

  // The walk reads the figures back through the tree.
  std::vector<std::string> entries;
  walkEntries(tree, 0, "", [&](const WalkEntry& e) {
    entries.push_back(e.key + "=" + std::string(e.value) + "@" + std::to_string(e.line));
  });
  EXPECT_EQ((std::vector<std::string>{"/key=value@1099511627776", "/copied=y: @7", "/y: =opie@7"}), entries);
}

}  // namespace
