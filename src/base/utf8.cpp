#include "utf8.h"

namespace {

// Returned by decodeUtf8 for a byte that does not start a valid character.
constexpr int32_t kInvalid = -1;

// Substituted by appendUtf8 for values that are not code points.
constexpr int32_t kReplacement = 0xFFFD;

// True when b is a continuation byte within [lo, hi].
bool inRange(unsigned char b, unsigned char lo, unsigned char hi) {
  return lo <= b && b <= hi;
}

}  // namespace

int32_t decodeUtf8(std::string_view s, size_t pos, size_t* width) {
  *width = 1;
  const unsigned char lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80)
    return lead;

  // The lead byte fixes the length, its payload bits, and the allowed range of the second byte.
  // Narrowing that range is what rules out overlong forms (E0, F0), surrogates (ED) and code
  // points past U+10FFFF (F4); C0, C1 and F5..FF never start a valid character.
  size_t length;
  int32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead < 0xC2) {
    return kInvalid;
  } else if (lead < 0xE0) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead < 0xF0) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead < 0xF5) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }

  if (s.size() - pos < length)
    return kInvalid;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(s[pos + i]);
    if (!inRange(b, i == 1 ? lo : 0x80, i == 1 ? hi : 0xBF))
      return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  *width = length;
  return cp;
}

void appendUtf8(std::string* out, int32_t cp) {
  if (cp < 0 || cp > 0x10FFFF || (0xD800 <= cp && cp <= 0xDFFF))
    cp = kReplacement;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isValidUtf8(std::string_view s) {
  size_t width;
  for (size_t pos = 0; pos < s.size(); pos += width) {
    if (decodeUtf8(s, pos, &width) == kInvalid)
      return false;
  }
  return true;
}

int32_t nextCodePoint(std::string_view s, size_t* pos) {
  const unsigned char lead = static_cast<unsigned char>(s[*pos]);
  if (lead < 0x80) {
    ++*pos;
    return lead;
  }
  size_t width;
  const int32_t cp = decodeUtf8(s, *pos, &width);
  *pos += width;
  return cp < 0 ? kReplacement : cp;
}
