#include "utf8.h"

#include <utf8proc.h>

namespace {

// Returned by decodeUtf8 for a byte that does not start a valid character.
constexpr int32_t kInvalid = -1;

// Substituted by appendUtf8 for values that are not code points.
constexpr int32_t kReplacement = 0xFFFD;

}  // namespace

int32_t decodeUtf8(std::string_view s, size_t pos, size_t* width) {
  *width = 1;
  const unsigned char lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return lead;
  // utf8proc_iterate refuses overlong forms, surrogates, code points past U+10FFFF, truncated
  // sequences and stray continuation bytes; whatever it refuses counts here as one invalid byte.
  utf8proc_int32_t cp;
  const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                                   static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (length <= 0) return kInvalid;
  *width = static_cast<size_t>(length);
  return cp;
}

void appendUtf8(std::string* out, int32_t cp) {
  // utf8proc_encode_char would encode a surrogate as it is: those are replaced first.
  if (cp < 0 || cp > 0x10FFFF || (0xD800 <= cp && cp <= 0xDFFF)) cp = kReplacement;
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t length = utf8proc_encode_char(cp, bytes);
  out->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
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
