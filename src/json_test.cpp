/*
 * Compares appendJsonString's output with the exact JSON expected for a table of inputs.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Json, EscapesTheQuoteTheBackslashAndEveryControl) {
  // The input starting with NUL is given its length, 4, because a plain literal would end at that
  // NUL and test an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\0\n\x1b\x1f", 4), "\"\\u0000\\u000a\\u001b\\u001f\""},
      {"\x7f", "\"\\u007f\""},
      {"\u0080 \u0085 \u009b[31m", "\"\\u0080 \\u0085 \\u009b[31m\""},  // C1 controls
      {"\u00a0é\u200b😀", "\"\u00a0é\u200b😀\""},                           // the rest stands as it is
      {"\xff ok \xc3", "\"\\ufffd ok \\ufffd\""},
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    appendJsonString(&out, text);
    EXPECT_EQ(json, out);
  }
}

}  // namespace
