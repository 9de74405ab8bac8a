/*
 * Exercises the UTF-8 decoder, encoder and validator, then the printable test and the quoting
 * built on them. Most tests walk a table that pairs an input with its expected result. The UTF-8
 * tests print a failing input through quoted, which itself calls decodeUtf8, so a broken decoder
 * can also distort the failure message.
 */
#include "quote.h"

#include <gtest/gtest.h>

#include "utf8.h"

namespace {

TEST(Utf8Test, DecodesValidCharactersAtTheirBoundaries) {
  struct Case { const char* text; int32_t cp; size_t width; };
  const Case cases[] = {
    {"A", 'A', 1},
    {"\x7f", 0x7F, 1},
    {"\xc2\x80", 0x80, 2},
    {"\xc3\xa9", 0xE9, 2},
    {"\xdf\xbf", 0x7FF, 2},
    {"\xe0\xa0\x80", 0x800, 3},
    {"\xed\x9f\xbf", 0xD7FF, 3},
    {"\xee\x80\x80", 0xE000, 3},
    {"\xef\xbf\xbd", 0xFFFD, 3},
    {"\xf0\x90\x80\x80", 0x10000, 4},
    {"\xf0\x9f\x98\x80", 0x1F600, 4},
    {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
  };
  for (const Case& c : cases) {
    size_t width = 0;
    EXPECT_EQ(c.cp, decodeUtf8(c.text, 0, &width)) << quoted(c.text);
    EXPECT_EQ(c.width, width) << quoted(c.text);
    // The way back must give the same bytes, so decoder and encoder agree where the length
    // changes: U+07FF takes two bytes, U+0800 three.
    std::string encoded;
    appendUtf8(&encoded, c.cp);
    EXPECT_EQ(c.text, encoded);
  }
}

TEST(Utf8Test, RejectsEachBadByteOnItsOwn) {
  const char* cases[] = {
    "\x80",              // stray continuation byte
    "\xbf",
    "\xc0\x80",          // overlong
    "\xc1\xbf",
    "\xe0\x9f\xbf",
    "\xf0\x8f\xbf\xbf",
    "\xed\xa0\x80",      // surrogates
    "\xed\xbf\xbf",
    "\xf4\x90\x80\x80",  // past U+10FFFF
    "\xf5\x80\x80\x80",
    "\xff",
    "\xe2\x82",          // truncated
    "\xf0\x9f\x98",
    "\xc3",
    "\xc3\x41",          // lead byte followed by a non-continuation
  };
  for (const char* text : cases) {
    size_t width = 0;
    EXPECT_EQ(-1, decodeUtf8(text, 0, &width)) << quoted(text);
    // A bad sequence has width 1 whatever its length, so a caller steps over one byte and decodes
    // again from the next.
    EXPECT_EQ(1u, width) << quoted(text);
    EXPECT_FALSE(isValidUtf8(text)) << quoted(text);
  }
}

TEST(Utf8Test, DecodesFromTheGivenPosition) {
  // Bytes 1 and 2 form U+00E9. Byte 3 is a lead byte whose sequence is cut short and byte 4 a
  // continuation byte without a lead, so decoding fails at each of them separately.
  const std::string text = "a\xc3\xa9\xe2\x82";
  size_t width = 0;
  EXPECT_EQ(0xE9, decodeUtf8(text, 1, &width));
  EXPECT_EQ(2u, width);
  EXPECT_EQ(-1, decodeUtf8(text, 3, &width));
  EXPECT_EQ(1u, width);
  EXPECT_EQ(-1, decodeUtf8(text, 4, &width));
}

TEST(Utf8Test, ValidatesWholeStrings) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain ascii"));
  EXPECT_TRUE(isValidUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  // The last character lacks its fourth byte, so the valid text before it does not save the
  // string.
  EXPECT_FALSE(isValidUtf8("caf\xc3\xa9 \xf0\x9f\x98"));
}

TEST(Utf8Test, EncodesNonCodePointsAsReplacementCharacter) {
  // A negative value, both ends of the surrogate range and the first value past U+10FFFF.
  for (int32_t cp : {-1, 0xD800, 0xDFFF, 0x110000}) {
    std::string encoded;
    appendUtf8(&encoded, cp);
    EXPECT_EQ("\xef\xbf\xbd", encoded) << cp;
  }
}

TEST(QuoteTest, PrintableMeansGraphicOrAsciiBlank) {
  struct Case { int32_t cp; bool printable; };
  const Case cases[] = {
    {' ', true},      {'a', true},      {'~', true},     {0xE9, true},
    {0x0301, true},   // combining mark
    {0x20AC, true},   // currency symbol
    {0x1F600, true},  {0xFFFD, true},
    {'\t', false},    {0x7F, false},    {0x85, false},
    {0xA0, false},    // no-break space: a separator, not the ASCII blank
    {0x3000, false},  {0x2028, false},  {0xAD, false},   {0xFEFF, false},
    {0xE000, false},  {0xD800, false},  {0x0378, false}, // private use, surrogate, unassigned
    {0x10FFFF, false}, {-1, false},     {0x110000, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.printable, isPrintable(c.cp)) << std::hex << c.cp;
}

TEST(QuoteTest, QuotesAsGoPercentQ) {
  // The text is a std::string because one case starts with a zero byte, where a C string would
  // already end.
  struct Case { std::string text; const char* expected; };
  const Case cases[] = {
    {"", R"("")"},
    {"file.yml", R"("file.yml")"},
    {"a\"b\\c", R"("a\"b\\c")"},
    {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
    {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
    {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    {"\xc2\x85", R"("\u0085")"},
    {"\xc2\xa0", R"("\u00a0")"},
    {"\xc2\xad", R"("\u00ad")"},
    {"\xee\x80\x80", R"("\ue000")"},
    {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
    {"\xff", R"("\xff")"},
    {"a\xe2\x82z", R"("a\xe2\x82z")"},
    {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"\xc0\xaf", R"("\xc0\xaf")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, quoted(c.text));
}

}  // namespace
