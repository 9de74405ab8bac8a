/*
 * Pins down which unquoted texts readsAsNonString takes for something other than a string. Each
 * test hands expectReadings a table for one family: words, integers, floats, then base-60 numbers
 * and timestamps. Most tables pair accepted spellings with near misses that must stay strings.
 */
#include "plain_safe.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Texts and whether a YAML reader takes each, unquoted, for something other than a string.
struct Case {
  std::string text;
  bool nonString;
};

// Expects readsAsNonString to answer each case as it says.
void expectReadings(const std::vector<Case>& cases) {
  // The text is printed in quotes on failure, so that the empty text can be told apart too.
  for (const Case& c : cases) EXPECT_EQ(c.nonString, readsAsNonString(c.text)) << '"' << c.text << '"';
}

TEST(PlainSafeTest, KnowsTheWordsOfNullBooleansAndSpecialFloats) {
  expectReadings({
    {"", true}, {"~", true}, {"null", true}, {"Null", true}, {"NULL", true}, {"True", true},
    {"FALSE", true}, {"y", true}, {"N", true}, {"yes", true}, {"No", true}, {"on", true},
    {"OFF", true}, {".nan", true}, {".Inf", true}, {"+.inf", true}, {"-.INF", true},
    // Other capitalisations are strings, and so are YAML 1.1's merge key "<<" and value key "=".
    {"nULL", false}, {"tRUE", false}, {"oN", false}, {"yES", false}, {"nulls", false},
    {".nAn", false}, {"<<", false}, {"=", false}, {"none", false},
  });
}

// The sign decides the range: 0xFFFFFFFFFFFFFFFF fits as an unsigned number, but with a plus it
// must fit a signed one and does not. A sign may also follow the prefix, as in 0b-101.
TEST(PlainSafeTest, KnowsIntegersThatFitSixtyFourBits) {
  expectReadings({
    {"0", true}, {"-0", true}, {"+7", true}, {"08", true}, {"017", true}, {"0x1f", true},
    {"0O17", true}, {"0b101", true}, {"1_000", true}, {"0b1_01", true}, {"0o+17", true},
    {"0b-101", true}, {"9223372036854775807", true}, {"-9223372036854775808", true},
    {"0xFFFFFFFFFFFFFFFF", true}, {"-0x8000000000000000", true},
    // Past 64 bits a hexadecimal, octal or binary integer is a string again.
    {"0x10000000000000000", false}, {"+0xFFFFFFFFFFFFFFFF", false}, {"-0x8000000000000001", false},
    {"0b-2", false}, {"0B-1", false}, {"0x", false}, {"0xg", false}, {"1a", false}, {"_1", false},
    {"+", false}, {"-", false},
  });
}

// Overflow makes a string, underflow does not: 1e-400 counts as a number, 1e400 does not.
// 1.7976931348623158e308 still rounds to the largest double, while the same text ending in 9
// rounds to infinity. Twenty nines are too big for 64 bits but pass as a float.
TEST(PlainSafeTest, KnowsFloatsThatStayFinite) {
  expectReadings({
    {"1.5", true}, {"1.", true}, {".5", true}, {"-.5", true}, {"1e3", true}, {"1E-3", true},
    {"+.5e-3", true}, {"1e-400", true}, {"1.7976931348623158e308", true}, {"99999999999999999999", true},
    {"1_0.5", true},
    {"1e400", false}, {".5e400", false}, {"1.7976931348623159e308", false}, {".", false}, {"._5", false},
    {"1.2.3", false}, {"1e", false}, {"e3", false}, {".e3", false},
  });
}

// Ranges are checked, not just shapes: 12:60 has no such minute, and 1900 was no leap year
// although 2000 was. After a T the time needs a zone, after a space it does not.
TEST(PlainSafeTest, KnowsBase60NumbersAndRealDatesAndTimes) {
  expectReadings({
    {"12:30", true}, {"12:55", true}, {"1:2:3", true}, {"-1_2:30", true}, {"190:20:30.5", true}, {"1:2.5_", true},
    {"2022-10-12", true}, {"2022-1-5", true}, {"2000-02-29", true}, {"2024-2-29", true},
    {"2022-1-5 10:00:00", true}, {"2022-1-5T10:00:00Z", true}, {"2022-1-5t10:0:0.5+01:00", true},
    {"2022-1-5 10:00:00,25", true},
    {"12:60", false}, {"1:2:3x", false}, {"2022-13-5", false}, {"2022-02-29", false}, {"1900-02-29", false},
    {"20222-1-5", false}, {"2022-1-5T10:00:00", false}, {"2022-1-5 24:00:00", false},
    {"2022-1-5T10:00:00+1:00", false}, {"2022-1-5x", false},
  });
}

}  // namespace
