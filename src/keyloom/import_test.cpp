#include "import.h"

#include <gtest/gtest.h>

TEST(NormalizeValue, TrimsTrailingBlanksOfEveryLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"   ", ""},
      {"a \nb\t\t\n c ", "a\nb\n c"},
      {"a \r\nb", "a \r\nb"},  // CR ends the first line's text, so its blank stays
      {"", ""},
      {"\n\n", "\n\n"},
      {" \t\n \t", "\n"},
      {"a\v ", "a\v"},  // only spaces and tabs are trimmed
      {"x\t", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeValue(c.in), c.out) << c.in;
}
