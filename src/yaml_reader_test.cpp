#include "yaml_reader.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "provision.h"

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

}  // namespace
