/*
 * Checks the end key for plain prefixes, for trailing 0xFF bytes dropped before the increment, and
 * for prefixes of nothing but 0xFF, which give one zero byte.
 */
#include "key_range.h"

#include <gtest/gtest.h>

#include <string>

TEST(PrefixRangeEnd, IncrementsTheLastByteThatIsNot0xFF) {
  struct Case {
    std::string prefix, end;
  } cases[] = {
      {"/a", "/b"},
      {"/services/config", "/services/confih"},
      {"a\xff", "b"},
      {"a\xfe\xff\xff", "a\xff"},
      {"\xff", std::string(1, '\0')},
      {"\xff\xff", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(prefixRangeEnd(c.prefix), c.end) << c.prefix;
}
