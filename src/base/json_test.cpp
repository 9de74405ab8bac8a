#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Json, EscapesTheQuoteTheBackslashAndEveryControl) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\0\n\x1b\x1f", 4), "\"\\u0000\\u000a\\u001b\\u001f\""},
      {"\x7f", "\"\\u007f\""},
      {"\u0080 \u0085 \u009b[31m", "\"\\u0080 \\u0085 \\u009b[31m\""},  // C1 controls
      {"a\u202eb\u200b\u061c\u00ad", "\"a\\u202eb\\u200b\\u061c\\u00ad\""},  // Cf: bidi, zero width, soft hyphen
      {"\u2028\u2029", "\"\\u2028\\u2029\""},                                    // Zl, Zp
      {"\ue000\U000F0001\U000E0041", "\"\\ue000\\udb80\\udc01\\udb40\\udc41\""},  // Co, tag: surrogate pairs
      {"\u0378\uffff\ufffd\u3164\ufe0f", "\"\\u0378\\uffff\\ufffd\\u3164\\ufe0f\""},  // Cn, U+FFFD, ignorable
      {"\u00a0é漢😀", "\"\u00a0é漢😀\""},                                        // the rest stands as it is
      {"\xff ok \xc3", "\"\\ufffd ok \\ufffd\""},
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    appendJsonString(&out, text);
    EXPECT_EQ(json, out);
  }
}

}  // namespace
