#include "plain_safe.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

#include "ascii.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Words, and numbers and dates as readers that check their values take them

// True for the words that read as null, a boolean or a special float.
bool isReservedWord(std::string_view text) {
  static constexpr std::string_view kWords[] = {
    "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
    ".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf",
    "-.INF", "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off",
    "Off", "OFF",
  };
  if (text.size() > 5)
    return false;
  return std::find(std::begin(kWords), std::end(kWords), text) != std::end(kWords);
}

// Reads a run of decimal digits at text[*pos]; returns its length.
size_t skipDigits(std::string_view text, size_t* pos) {
  const size_t start = *pos;
  while (*pos < text.size() && isDigit(text[*pos]))
    ++*pos;
  return *pos - start;
}

// Reads up to maxDigits decimal digits at text[*pos] into *value; returns how many it read.
size_t readDigits(std::string_view text, size_t* pos, size_t maxDigits, int* value) {
  size_t count = 0;
  *value = 0;
  while (count < maxDigits && *pos < text.size() && isDigit(text[*pos])) {
    *value = *value * 10 + (text[*pos] - '0');
    ++*pos;
    ++count;
  }
  return count;
}

// Reads a field of one or two digits with a value in [lo, hi] into *value.
bool readField(std::string_view text, size_t* pos, int lo, int hi, int* value) {
  return readDigits(text, pos, 2, value) > 0 && lo <= *value && *value <= hi;
}

// Reads the separator character c.
bool readSeparator(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c)
    return false;
  ++*pos;
  return true;
}

// The number of days in a month of the Gregorian calendar.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads a date: four-digit year, month and day of one or two digits, separated by "-".
bool readDate(std::string_view text, size_t* pos) {
  int year, month, day;
  return readDigits(text, pos, 4, &year) == 4 && readSeparator(text, pos, '-') &&
         readField(text, pos, 1, 12, &month) && readSeparator(text, pos, '-') &&
         readField(text, pos, 1, daysInMonth(year, month), &day);
}

// Reads a time of day, h:m:s with fields of one or two digits and an optional fraction.
bool readTime(std::string_view text, size_t* pos) {
  int hour, minute, second;
  if (!readField(text, pos, 0, 23, &hour) || !readSeparator(text, pos, ':') ||
      !readField(text, pos, 0, 59, &minute) || !readSeparator(text, pos, ':') ||
      !readField(text, pos, 0, 59, &second))
    return false;
  if (*pos >= text.size() || (text[*pos] != '.' && text[*pos] != ','))
    return true;
  ++*pos;
  return skipDigits(text, pos) > 0;
}

// Reads a time zone: "Z", or a sign, two digits, ":" and two digits.
bool readZone(std::string_view text, size_t* pos) {
  const std::string_view rest = text.substr(*pos);
  if (rest.starts_with('Z')) {
    ++*pos;
    return true;
  }
  if (rest.size() < 6 || (rest[0] != '+' && rest[0] != '-') || !isDigit(rest[1]) || !isDigit(rest[2]) ||
      rest[3] != ':' || !isDigit(rest[4]) || !isDigit(rest[5]))
    return false;
  *pos += 6;
  return true;
}

// True for a date, a date with "T" or "t", a time and a zone, or a date, one space and a time.
bool isTimestamp(std::string_view text) {
  size_t pos = 0;
  if (!readDate(text, &pos))
    return false;
  if (pos == text.size())
    return true;
  const char separator = text[pos++];
  if (separator == 'T' || separator == 't')
    return readTime(text, &pos) && readZone(text, &pos) && pos == text.size();
  if (separator == ' ')
    return readTime(text, &pos) && pos == text.size();
  return false;
}

// Parses digits of the given base (all of s, at least one) into *value; false for another
// character or a value past 64 bits.
bool parseUnsigned(std::string_view s, unsigned base, uint64_t* value) {
  if (s.empty())
    return false;
  *value = 0;
  for (char c : s) {
    unsigned digit;
    if (isDigit(c))
      digit = c - '0';
    else if ('a' <= c && c <= 'f')
      digit = c - 'a' + 10;
    else if ('A' <= c && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    if (digit >= base || *value > (std::numeric_limits<uint64_t>::max() - digit) / base)
      return false;
    *value = *value * base + digit;
  }
  return true;
}

// True when a magnitude with the given sign ("+", "-" or 0 for none) fits the integer types a
// reader uses: signed 64 bits when signed, else unsigned 64 bits.
bool fitsInteger(uint64_t magnitude, char sign) {
  const uint64_t maxSigned = std::numeric_limits<int64_t>::max();
  if (sign == '-')
    return magnitude <= maxSigned + 1;
  return sign == 0 || magnitude <= maxSigned;
}

// The base a prefix "0x", "0o" or "0b" (either case) at the start of s stands for, else 0.
unsigned prefixBase(std::string_view s) {
  if (s.size() < 2 || s[0] != '0')
    return 0;
  switch (s[1]) {
    case 'x': case 'X': return 16;
    case 'o': case 'O': return 8;
    case 'b': case 'B': return 2;
    default: return 0;
  }
}

// True for an integer (text without "_"): optional sign, then hexadecimal, octal or binary with
// its prefix, "0" and octal digits, or decimal digits, with a value that fits 64 bits.
bool isInteger(std::string_view text) {
  char sign = 0;
  if (text.starts_with('+') || text.starts_with('-')) {
    sign = text[0];
    text.remove_prefix(1);
  }
  uint64_t value;
  bool parsed;
  if (const unsigned base = prefixBase(text); base != 0)
    parsed = parseUnsigned(text.substr(2), base, &value);
  else
    parsed = (text.size() > 1 && text[0] == '0' && parseUnsigned(text.substr(1), 8, &value)) ||
             parseUnsigned(text, 10, &value);
  return parsed && fitsInteger(value, sign);
}

// True for "0b" or "0o", a sign, and digits of that base (text without "_"), fitting signed 64 bits.
bool isSignedBinaryOrOctal(std::string_view text) {
  if (!text.starts_with("0b") && !text.starts_with("0o"))
    return false;
  if (text.size() < 3 || (text[2] != '+' && text[2] != '-'))
    return false;
  uint64_t value;
  return parseUnsigned(text.substr(3), text[1] == 'b' ? 2 : 8, &value) && fitsInteger(value, text[2]);
}

// The decimal exponent of a number's exponent part, with the sign, limited to +-2^40 so that
// any length of digits is safe.
int64_t exponentValue(std::string_view exponent) {
  constexpr int64_t kLimit = int64_t{1} << 40;
  bool negative = false;
  if (exponent.starts_with('+') || exponent.starts_with('-')) {
    negative = exponent[0] == '-';
    exponent.remove_prefix(1);
  }
  int64_t value = 0;
  for (char c : exponent)
    value = std::min(kLimit, value * 10 + (c - '0'));
  return negative ? -value : value;
}

// True when the decimal number (optional sign, digits with an optional ".", optional exponent)
// reads as a finite double. The decimal magnitude settles all but numbers near the largest
// double, which are parsed.
bool isFiniteDouble(std::string_view number, std::string_view digits, size_t pointAt,
                    std::string_view exponent) {
  // value = 0.d1d2... * 10^magnitude, with d1 the first nonzero digit.
  const size_t firstNonZero = digits.find_first_not_of("0.");
  if (firstNonZero == std::string_view::npos)
    return true;
  int64_t magnitude = firstNonZero < pointAt ? static_cast<int64_t>(pointAt - firstNonZero)
                                             : -static_cast<int64_t>(firstNonZero - pointAt - 1);
  magnitude += exponentValue(exponent);
  if (magnitude <= 308)
    return true;
  if (magnitude >= 310)
    return false;
  if (number.starts_with('+'))
    number.remove_prefix(1);
  double value;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  return result.ec == std::errc();
}

// True for a decimal number (text without "_"): optional sign, then "." and digits, or digits
// with an optional "." and more digits, then an optional exponent; and finite as a double.
bool isDecimalNumber(std::string_view text, bool allowSign) {
  size_t pos = 0;
  if (allowSign && (text.starts_with('+') || text.starts_with('-')))
    ++pos;
  const size_t digitsStart = pos;
  size_t digitCount = skipDigits(text, &pos);
  size_t pointAt = pos;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    digitCount += skipDigits(text, &pos);
  }
  if (digitCount == 0)
    return false;
  const std::string_view digits = text.substr(digitsStart, pos - digitsStart);
  std::string_view exponent;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    const size_t exponentStart = ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
      ++pos;
    if (skipDigits(text, &pos) == 0)
      return false;
    exponent = text.substr(exponentStart, pos - exponentStart);
  }
  return pos == text.size() && isFiniteDouble(text, digits, pointAt - digitsStart, exponent);
}

// True for a base-60 number: optional sign, a digit, digits or "_", one or more ":" groups of
// one digit or two digits starting 0..5, then optionally "." and digits or "_".
bool isBase60(std::string_view text) {
  size_t pos = 0;
  if (text.starts_with('+') || text.starts_with('-'))
    ++pos;
  if (pos >= text.size() || !isDigit(text[pos]))
    return false;
  while (pos < text.size() && (isDigit(text[pos]) || text[pos] == '_'))
    ++pos;
  size_t groups = 0;
  while (pos < text.size() && text[pos] == ':') {
    const size_t groupStart = ++pos;
    const size_t length = skipDigits(text, &pos);
    if (length == 0 || length > 2 || (length == 2 && text[groupStart] > '5'))
      return false;
    ++groups;
  }
  if (groups == 0)
    return false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && (isDigit(text[pos]) || text[pos] == '_'))
      ++pos;
  }
  return pos == text.size();
}

// ---------------------------------------------------------------------------------------------
// PyYAML's YAML 1.1 patterns, matched as its resolver's regular expressions match them, whatever
// the digits say: PyYAML reads integers of any size, and refuses the whole file for an impossible
// date or for digits that are "_" alone.

// The characters of the patterns' runs of digits.
constexpr std::string_view kDecimal = "0123456789";
constexpr std::string_view kDecimalOrUnderscore = "0123456789_";
constexpr std::string_view kOctalOrUnderscore = "01234567_";
constexpr std::string_view kBinaryOrUnderscore = "01_";
constexpr std::string_view kHexOrUnderscore = "0123456789abcdefABCDEF_";

// Moves *pos past the characters of `allowed` at text[*pos]; returns how many it passed.
size_t skipAny(std::string_view text, size_t* pos, std::string_view allowed) {
  const size_t end = std::min(text.find_first_not_of(allowed, *pos), text.size());
  const size_t count = end - *pos;
  *pos = end;
  return count;
}

// True when text from pos on is one or more characters of `allowed` and nothing else.
bool restIsRunOf(std::string_view text, size_t pos, std::string_view allowed) {
  return skipAny(text, &pos, allowed) > 0 && pos == text.size();
}

// True for PyYAML's integer pattern but its base-60 form (isBase60 takes all of those): an
// optional sign, then "0", "0b" and binary digits, "0x" and hexadecimal digits, "0" and octal
// digits, or a digit from 1 and decimal digits, every run of digits allowing "_".
bool matchesPyYamlInteger(std::string_view text) {
  const size_t pos = text.starts_with('+') || text.starts_with('-') ? 1 : 0;
  if (pos >= text.size() || !isDigit(text[pos]))
    return false;
  if (text[pos] != '0')
    return restIsRunOf(text, pos, kDecimalOrUnderscore);
  if (pos + 1 == text.size())
    return true;
  switch (text[pos + 1]) {
    case 'b': return restIsRunOf(text, pos + 2, kBinaryOrUnderscore);
    case 'x': return restIsRunOf(text, pos + 2, kHexOrUnderscore);
    default: return restIsRunOf(text, pos + 1, kOctalOrUnderscore);
  }
}

// True for the exponent of PyYAML's float pattern: "e" or "E", a sign that is not optional, and
// decimal digits.
bool isPyYamlExponent(std::string_view text) {
  return text.size() >= 3 && (text[0] == 'e' || text[0] == 'E') && (text[1] == '+' || text[1] == '-') &&
         restIsRunOf(text, 2, kDecimal);
}

// True for PyYAML's float pattern but its base-60 form (isBase60) and its special words
// (isReservedWord): an optional sign, a digit, digits or "_", ".", digits or "_"; or "." and one or
// more digits or "_" (older releases' form, wider than the current ".5" one); then an optional
// exponent.
bool matchesPyYamlFloat(std::string_view text) {
  size_t pos = 0;
  if (text.starts_with('.')) {
    pos = 1;
    if (skipAny(text, &pos, kDecimalOrUnderscore) == 0)
      return false;
  } else {
    if (text.starts_with('+') || text.starts_with('-'))
      ++pos;
    if (pos >= text.size() || !isDigit(text[pos]))
      return false;
    skipAny(text, &pos, kDecimalOrUnderscore);
    if (!readSeparator(text, &pos, '.'))
      return false;
    skipAny(text, &pos, kDecimalOrUnderscore);
  }
  return pos == text.size() || isPyYamlExponent(text.substr(pos));
}

// Reads the date part of PyYAML's timestamp pattern: four digits, "-", one or two digits, "-",
// one or two digits; *twoDigitFields tells whether month and day both have two.
bool readPyYamlDate(std::string_view text, size_t* pos, bool* twoDigitFields) {
  int year, month, day;
  if (readDigits(text, pos, 4, &year) != 4 || !readSeparator(text, pos, '-'))
    return false;
  const size_t monthDigits = readDigits(text, pos, 2, &month);
  if (monthDigits == 0 || !readSeparator(text, pos, '-'))
    return false;
  const size_t dayDigits = readDigits(text, pos, 2, &day);
  *twoDigitFields = monthDigits == 2 && dayDigits == 2;
  return dayDigits > 0;
}

// Reads the time part of PyYAML's timestamp pattern: an hour of one or two digits, ":", two
// digits, ":", two digits, then optionally "." and any number of digits.
bool readPyYamlTime(std::string_view text, size_t* pos) {
  int hour, minute, second;
  if (readDigits(text, pos, 2, &hour) == 0 || !readSeparator(text, pos, ':') ||
      readDigits(text, pos, 2, &minute) != 2 || !readSeparator(text, pos, ':') ||
      readDigits(text, pos, 2, &second) != 2)
    return false;
  if (readSeparator(text, pos, '.'))
    skipDigits(text, pos);
  return true;
}

// True when text from pos on is PyYAML's time zone and nothing else: "Z", or a sign, an hour of
// one or two digits and optionally ":" and two digits.
bool restIsPyYamlZone(std::string_view text, size_t pos) {
  if (readSeparator(text, &pos, 'Z'))
    return pos == text.size();
  int hour, minute;
  if (!readSeparator(text, &pos, '+') && !readSeparator(text, &pos, '-'))
    return false;
  if (readDigits(text, &pos, 2, &hour) == 0)
    return false;
  return pos == text.size() ||
         (readSeparator(text, &pos, ':') && readDigits(text, &pos, 2, &minute) == 2 && pos == text.size());
}

// True for PyYAML's timestamp pattern: a date with two-digit month and day; or a date, "T", "t" or
// blanks, a time, then optionally blanks and a zone.
bool matchesPyYamlTimestamp(std::string_view text) {
  size_t pos = 0;
  bool twoDigitFields;
  if (!readPyYamlDate(text, &pos, &twoDigitFields))
    return false;
  if (pos == text.size())
    return twoDigitFields;
  if (!readSeparator(text, &pos, 'T') && !readSeparator(text, &pos, 't') &&
      skipAny(text, &pos, " \t") == 0)
    return false;
  if (!readPyYamlTime(text, &pos))
    return false;
  const size_t blanks = skipAny(text, &pos, " \t");
  if (pos == text.size())
    return blanks == 0;
  return restIsPyYamlZone(text, pos);
}

// ---------------------------------------------------------------------------------------------
// Putting the rules together

// True when a text beginning with a sign or a digit reads as a timestamp or a number.
bool readsAsNumberOrTime(std::string_view text) {
  if (isTimestamp(text) || matchesPyYamlTimestamp(text) || isBase60(text) || matchesPyYamlInteger(text) ||
      matchesPyYamlFloat(text))
    return true;
  std::string withoutUnderscores;
  std::string_view plain = text;
  if (text.find('_') != std::string_view::npos) {
    withoutUnderscores.reserve(text.size());
    std::copy_if(text.begin(), text.end(), std::back_inserter(withoutUnderscores), [](char c) { return c != '_'; });
    plain = withoutUnderscores;
  }
  return isInteger(plain) || isDecimalNumber(plain, true) || isSignedBinaryOrOctal(plain);
}

}  // namespace

bool readsAsNonString(std::string_view text) {
  if (text.empty() || isReservedWord(text))
    return true;
  // As PyYAML's resolvers, keyed by the first character: only these begin a text of another type.
  switch (const char first = text[0]) {
    case '<': return text == "<<";  // YAML 1.1's merge key
    case '=': return text == "=";   // YAML 1.1's value key
    case '.': return isDecimalNumber(text, false) || matchesPyYamlFloat(text);
    case '+': case '-': return readsAsNumberOrTime(text);
    default: return isDigit(first) && readsAsNumberOrTime(text);
  }
}
