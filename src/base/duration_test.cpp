/*
 * Checks parseDuration and formatDuration against three tables of literals. Accepted texts must
 * give exact nanosecond counts, refused ones must return false, and formatted values must match
 * their text and then parse back to the same count. Parsing takes more spellings than formatting
 * produces, such as 1s1s or 5.s, so the round trip starts from the value and not from the text.
 */
#include "duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr Duration kMicro = 1000;
constexpr Duration kMilli = 1000 * kMicro;
constexpr Duration kSecond = 1000 * kMilli;
constexpr Duration kMinute = 60 * kSecond;
constexpr Duration kHour = 60 * kMinute;
constexpr Duration kMax = std::numeric_limits<Duration>::max();
constexpr Duration kMin = std::numeric_limits<Duration>::min();

TEST(DurationTest, ParsesValidDurations) {
  struct Case { const char* text; Duration expected; };
  // A fraction is computed as a double and cut to whole nanoseconds: 0.9223372036854775807s is
  // about 922337203.69 ns and gives 922337203.
  const Case cases[] = {
    {"0", 0},
    {"+0", 0},
    {"-0", 0},
    {"0s", 0},
    {"5s", 5 * kSecond},
    {"300ms", 300 * kMilli},
    {"-2s", -2 * kSecond},
    {"+1s", kSecond},
    {"1.5h", 90 * kMinute},
    {"2h45m", 2 * kHour + 45 * kMinute},
    {"1m30s", 90 * kSecond},
    {"5ns", 5},
    {"1us", kMicro},
    {"1\u00b5s", kMicro},
    {"1\u03bcs", kMicro},
    {"1.5\u00b5s", 1500},
    {"5.s", 5 * kSecond},
    {".5s", kSecond / 2},
    {"1h1m1s1ms1us1ns", kHour + kMinute + kSecond + kMilli + kMicro + 1},
    {"1s1s", 2 * kSecond},
    {"-1.5m2s", -(92 * kSecond)},
    {"0.3333333333333333333h", 20 * kMinute},
    {"0.100000000000000000000h", 6 * kMinute},
    {"0.9223372036854775807s", 922337203},
    {"1.000000000000000000000000001s", kSecond},
    {"9223372036854775807ns", kMax},
    {"9223372036854775.807us", kMax},
    {"9223372036.854775807s", kMax},
    {"2562047h47m16.854775807s", kMax},
    {"-9223372036854775808ns", kMin},
    {"-2562047h47m16.854775808s", kMin},
  };
  for (const Case& c : cases) {
    // No case expects -42, so a parse that returned true without storing a result would fail
    // below.
    Duration d = -42;
    EXPECT_TRUE(parseDuration(c.text, &d)) << c.text;
    EXPECT_EQ(c.expected, d) << c.text;
  }
}

TEST(DurationTest, RejectsInvalidDurations) {
  // Two groups of 2^63 ns each pass alone, but their unsigned sum would wrap to 0, so the total
  // has to be checked before adding.
  const char* cases[] = {
    "", "+", "-", "+-1s", ".", ".s", "-.s",
    "5", "1h5", "00", "1.2.3s",                 // missing unit
    "1d", "1sec", "1H", "1S", "1\u00b5", "1\xb5s",  // unknown unit
    "5 s", " 5s", "5s ", "1h 5m",               // blanks
    "9223372036854775808ns",                    // one past the maximum
    "-9223372036854775809ns",
    "2562048h",
    "99999999999999999999ns",                   // whole part overflows
    "9223372036854775807ns1ns",                 // sum overflows
    "9223372036854775808ns9223372036854775808ns",
    "1.5x",
  };
  for (const char* text : cases) {
    Duration d = 0;
    EXPECT_FALSE(parseDuration(text, &d)) << '"' << text << '"';
  }
}

TEST(DurationTest, FormatsLikeGoAndReadsBack) {
  struct Case { Duration d; const char* text; };
  // Minutes are printed once the whole length reaches one minute, so an hour gives 1h0m0s. kMin
  // has no positive counterpart in Duration; its magnitude, 2^63, fits only the unsigned type.
  const Case cases[] = {
    {0, "0s"},
    {1, "1ns"},
    {-1, "-1ns"},
    {999, "999ns"},
    {kMicro, "1\u00b5s"},
    {1100, "1.1\u00b5s"},
    {2200 * kMicro, "2.2ms"},
    {300 * kMilli, "300ms"},
    {kSecond, "1s"},
    {1500 * kMilli, "1.5s"},
    {3300 * kMilli, "3.3s"},
    {90 * kSecond, "1m30s"},
    {4 * kMinute + 5 * kSecond + kMilli, "4m5.001s"},
    {kHour, "1h0m0s"},
    {-2 * kHour, "-2h0m0s"},
    {5 * kHour + 6 * kMinute + 7 * kSecond + kMilli, "5h6m7.001s"},
    {8 * kHour + 1, "8h0m0.000000001s"},
    {kMax, "2562047h47m16.854775807s"},
    {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, formatDuration(c.d));
    Duration back = 0;
    EXPECT_TRUE(parseDuration(c.text, &back)) << c.text;
    EXPECT_EQ(c.d, back) << c.text;
  }
}

}  // namespace
