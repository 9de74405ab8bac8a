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
  for (const Case& c : cases) EXPECT_EQ(c.nonString, readsAsNonString(c.text)) << '"' << c.text << '"';
}

TEST(PlainSafeTest, KnowsTheWordsOfNullBooleansAndSpecialFloats) {
  expectReadings({
    {"", true}, {"~", true}, {"null", true}, {"Null", true}, {"NULL", true}, {"True", true},
    {"FALSE", true}, {"y", true}, {"N", true}, {"yes", true}, {"No", true}, {"on", true},
    {"OFF", true}, {".nan", true}, {".Inf", true}, {"+.inf", true}, {"-.INF", true},
    // YAML 1.1's merge key and value key: PyYAML has no string for them.
    {"<<", true}, {"=", true},
    // Other capitalisations and other runs of "<" and "=" are strings.
    {"nULL", false}, {"tRUE", false}, {"oN", false}, {"yES", false}, {"nulls", false},
    {".nAn", false}, {"none", false}, {"<", false}, {"<<<", false}, {"==", false}, {"<=", false},
  });
}

TEST(PlainSafeTest, KnowsIntegersThatFitSixtyFourBits) {
  const std::string zeros64(64, '0');
  expectReadings({
    {"0", true}, {"-0", true}, {"+7", true}, {"08", true}, {"017", true}, {"0x1f", true},
    {"0O17", true}, {"0b101", true}, {"1_000", true}, {"0b1_01", true}, {"0o+17", true},
    {"0b-101", true}, {"9223372036854775807", true}, {"-9223372036854775808", true},
    {"0xFFFFFFFFFFFFFFFF", true}, {"-0x8000000000000000", true},
    // Past 64 bits only the forms of PyYAML's integers (lower-case "0x" and "0b", a leading "0"
    // for octal, decimal) are still integers; the others are strings again.
    {"0x10000000000000000", true}, {"+0xFFFFFFFFFFFFFFFF", true}, {"-0x8000000000000001", true},
    {"0X10000000000000000", false}, {"0o2000000000000000000000", false}, {"0B1" + zeros64, false},
    {"0b-1" + zeros64, false},
    {"0b-2", false}, {"0B-1", false}, {"0x", false}, {"0xg", false}, {"1a", false}, {"_1", false},
    {"+", false}, {"-", false},
  });
}

TEST(PlainSafeTest, KnowsEveryIntegerOfPyYamlsPattern) {
  const std::string ones(400, '1');
  const std::string zeros64(64, '0');
  expectReadings({
    {"0x_", true}, {"0b_", true}, {"0_", true}, {"-0_7", true}, {"+0b1_0", true}, {"1__", true},
    {"0777777777777777777777777", true}, {"0b1" + zeros64, true},
    {ones, true}, {"-" + ones, true}, {"0x" + ones, true},
    // Neither PyYAML's pattern nor YAML 1.2's.
    {"0b_2", false}, {"0b2", false}, {"0b", false}, {"0X_", false}, {"0B_", false}, {"0o_", false},
    {"+0b_2", false}, {"0x_g", false}, {"1_a", false},
  });
}

TEST(PlainSafeTest, KnowsFloatsThatStayFinite) {
  expectReadings({
    {"1.5", true}, {"1.", true}, {".5", true}, {"-.5", true}, {"1e3", true}, {"1E-3", true},
    {"+.5e-3", true}, {"1e-400", true}, {"1.7976931348623158e308", true}, {"99999999999999999999", true},
    {"1_0.5", true},
    {"1e400", false}, {".5e400", false}, {"1.7976931348623159e308", false}, {".", false},
    {"1.2.3", false}, {"1e", false}, {"e3", false}, {".e3", false},
  });
}

TEST(PlainSafeTest, KnowsEveryFloatOfPyYamlsPattern) {
  expectReadings({
    // Its exponent needs a sign, and past the largest double it is infinity, still a float.
    {"1.0e+400", true}, {".5E+400", true}, {"-1.5e-400", true}, {"1.e-5", true},
    // "_" goes anywhere after the first digit; older releases also take "." and digits or "_".
    {"1_.", true}, {"-1_._", true}, {".1_e+5", true}, {"._5", true}, {"._", true}, {"._e+5", true},
    {"1.5e+", false}, {"_.5", false}, {"._e5", false}, {"._e+", false}, {"1._x", false},
  });
}

TEST(PlainSafeTest, KnowsBase60NumbersAndRealDatesAndTimes) {
  expectReadings({
    {"12:30", true}, {"12:55", true}, {"1:2:3", true}, {"-1_2:30", true}, {"190:20:30.5", true}, {"1:2.5_", true},
    {"2022-10-12", true}, {"2022-1-5", true}, {"2000-02-29", true}, {"2024-2-29", true},
    {"2022-1-5 10:00:00", true}, {"2022-1-5T10:00:00Z", true}, {"2022-1-5t10:0:0.5+01:00", true},
    {"2022-1-5 10:00:00,25", true},
    {"12:60", false}, {"1:2:3x", false}, {"2022-13-5", false}, {"20222-1-5", false}, {"2022-1-5x", false},
  });
}

TEST(PlainSafeTest, KnowsEveryTimestampOfPyYamlsPattern) {
  expectReadings({
    // Without a zone, with a short zone, with blanks before it or between date and time.
    {"2001-12-14T21:59:43", true}, {"2001-12-14T21:59:43.10", true}, {"2001-12-14T21:59:43-05", true},
    {"2001-12-14T21:59:43+5", true}, {"2001-12-14 21:59:43.10 -5", true}, {"2001-12-14 21:59:43Z", true},
    {"2001-12-14  21:59:43", true}, {"2001-12-14\t21:59:43", true}, {"2001-12-14 21:59:43 \tZ", true},
    {"2001-12-14 21:59:43.", true}, {"2001-12-14t1:00:00+05:30", true}, {"2022-1-5T10:00:00", true},
    {"2001-12-14t21:59:43", true},
    {"2022-1-5T10:00:00+1:00", true},
    // Whether or not the date or time exists.
    {"2022-02-29", true}, {"1900-02-29", true}, {"2001-02-30", true}, {"9999-99-99", true},
    {"0000-00-00", true}, {"2022-1-5 24:00:00", true}, {"2001-1-1 99:99:99", true},
    // Short or long fields, a lower-case zone, blanks with no zone after them, a second zone.
    {"2001-12-14T21:59:4", false}, {"2001-12-14T21:5:43", false}, {"2001-12-14 121:59:43", false},
    {"2001-123-14", false}, {"12001-12-14", false}, {"2001-12-14T21:59:43z", false},
    {"2001-12-14T21:59:43+123", false}, {"2001-12-14T21:59:43+05:0", false}, {"2001-12-14T21:59:43+05:", false},
    {"2001-12-14 21:59:43 ", false}, {"2001-12-14T21:59:43Z+05", false}, {"2001-12-14T21:59:43.1.2", false},
    {"2001-12-14x", false}, {"2001-12-14 ", false}, {"2001-12-14T", false}, {"2001-12-14TT21:59:43", false},
    {"2001-12-14 T21:59:43", false},
  });
}

}  // namespace
