#include "yaml_reader.h"

#include <string>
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

}  // namespace
