#include "key_order.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "ascii.h"
#include "utf8.h"

namespace {

constexpr int32_t kNone = -1;  // no code point: before the first

// True for a Unicode letter (general category L).
bool isLetter(int32_t cp) {
  if (cp < 0x80)
    return ('A' <= cp && cp <= 'Z') || ('a' <= cp && cp <= 'z');
  const utf8proc_category_t category = utf8proc_category(cp);
  return UTF8PROC_CATEGORY_LU <= category && category <= UTF8PROC_CATEGORY_LO;
}

// The run of digits at the start of s.
std::string_view leadingDigits(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n]))
    ++n;
  return s.substr(0, n);
}

// s without its leading zeros.
std::string_view withoutLeadingZeros(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] == '0')
    ++n;
  return s.substr(n);
}

// True when the run of digits that ends s[0, end) holds a digit other than "0".
bool digitRunEndsWithValue(std::string_view s, size_t end) {
  for (size_t i = end; i > 0 && isDigit(s[i - 1]); --i) {
    if (s[i - 1] != '0')
      return true;
  }
  return false;
}

// Orders two keys whose first differing code points x (at a[ia]) and y (at b[ib]) are both not
// letters: by the numbers their digit runs from there spell, then by fewer digits, then by code
// point. Where x or y is "0" after a run with a value, each number counts a leading 1, so that
// the zeros are weighed as part of the whole run. Runs of any length compare exactly, as digit
// strings, never as machine integers.
bool numberLess(std::string_view a, size_t ia, int32_t x, std::string_view b, size_t ib, int32_t y) {
  const std::string_view digitsA = leadingDigits(a.substr(ia));
  const std::string_view digitsB = leadingDigits(b.substr(ib));
  if ((x == '0' || y == '0') && !digitRunEndsWithValue(a, ia)) {
    // Leading zeros carry no value: compare what follows them.
    const std::string_view valueA = withoutLeadingZeros(digitsA);
    const std::string_view valueB = withoutLeadingZeros(digitsB);
    if (valueA.size() != valueB.size())
      return valueA.size() < valueB.size();
    if (const int order = valueA.compare(valueB); order != 0)
      return order < 0;
  }
  // Otherwise each run is empty, starts with a nonzero digit, or counts a leading 1: the longer
  // run is the larger number, and runs of equal length differ first at x and y.
  if (digitsA.size() != digitsB.size())
    return digitsA.size() < digitsB.size();
  return x < y;
}

// Orders two keys at their first differing code points x and y; afterDigit tells whether the
// common prefix ends with a digit.
bool differenceLess(std::string_view a, size_t ia, int32_t x, std::string_view b, size_t ib, int32_t y,
                    bool afterDigit) {
  const bool letterX = isLetter(x);
  const bool letterY = isLetter(y);
  if (letterX && letterY)
    return x < y;
  if (letterX || letterY)
    return afterDigit ? letterX : letterY;
  return numberLess(a, ia, x, b, ib, y);
}

// True when a's bytes come before b's, compared as unsigned bytes.
bool bytesLess(std::string_view a, std::string_view b) {
  const int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return order != 0 ? order < 0 : a.size() < b.size();
}

// True for a byte below 0x80, which is always a whole character of its own.
bool isAscii(char c) {
  return static_cast<unsigned char>(c) < 0x80;
}

// keyLess for keys whose first sameBytes bytes are equal, comparing them code point by code point.
bool codePointLess(std::string_view a, std::string_view b, size_t sameBytes) {
  // Every character up to the last ASCII byte of the common bytes is whole and equal in both
  // keys; decoding starts after it.
  size_t same = sameBytes;
  while (same > 0 && !isAscii(a[same - 1]))
    --same;
  int32_t previous = same > 0 ? a[same - 1] : kNone;
  size_t ia = same, ib = same;
  while (ia < a.size() && ib < b.size()) {
    size_t nextA = ia, nextB = ib;
    const int32_t x = nextCodePoint(a, &nextA);
    const int32_t y = nextCodePoint(b, &nextB);
    if (x != y)
      return differenceLess(a, ia, x, b, ib, y, isDigit(previous));
    previous = x;
    ia = nextA;
    ib = nextB;
  }
  if (ia < a.size() || ib < b.size())
    return ia == a.size();
  // Equal code points from different bytes (invalid bytes read as U+FFFD): the bytes decide.
  return bytesLess(a, b);
}

}  // namespace

bool keyLess(std::string_view a, std::string_view b) {
  const size_t same = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
  if (same == a.size() && same == b.size())
    return false;
  // Where the common bytes end with an ASCII byte, they are whole characters in both keys; the
  // usual case of two ASCII characters after them needs no decoding.
  if (same == 0 || isAscii(a[same - 1])) {
    if (same == a.size() || same == b.size())
      return same == a.size();
    if (isAscii(a[same]) && isAscii(b[same]))
      return differenceLess(a, same, a[same], b, same, b[same], same > 0 && isDigit(a[same - 1]));
  }
  return codePointLess(a, b, same);
}
