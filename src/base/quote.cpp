#include "quote.h"

#include <utf8proc.h>

#include "utf8.h"

namespace {

// Appends a backslash, the letter, and value as `digits` lowercase hex digits.
void appendHexEscape(std::string* out, char letter, uint32_t value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('\\');
  out->push_back(letter);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out->push_back(kHex[(value >> shift) & 0xF]);
}

// The letter of the short escape for cp (\a, \n, ...), or 0 when it has none.
char shortEscape(int32_t cp) {
  switch (cp) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default:   return 0;
  }
}

// Appends the quoted form of the valid character cp, whose UTF-8 bytes are `bytes`.
void appendQuotedChar(std::string* out, int32_t cp, std::string_view bytes) {
  if (cp == '"' || cp == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(cp));
  } else if (isPrintable(cp)) {
    out->append(bytes);
  } else if (char letter = shortEscape(cp)) {
    out->push_back('\\');
    out->push_back(letter);
  } else if (cp < 0x20 || cp == 0x7F) {
    appendHexEscape(out, 'x', cp, 2);
  } else if (cp < 0x10000) {
    appendHexEscape(out, 'u', cp, 4);
  } else {
    appendHexEscape(out, 'U', cp, 8);
  }
}

}  // namespace

bool isPrintable(int32_t cp) {
  if (cp == ' ')
    return true;
  if (cp < 0 || cp > 0x10FFFF)
    return false;
  // utf8proc orders its categories L*, M*, N*, P*, S*, then Z* and C*; the printable ones are
  // exactly the run from Lu to So.
  const utf8proc_category_t category = utf8proc_category(cp);
  return UTF8PROC_CATEGORY_LU <= category && category <= UTF8PROC_CATEGORY_SO;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  size_t width;
  for (size_t pos = 0; pos < s.size(); pos += width) {
    const int32_t cp = decodeUtf8(s, pos, &width);
    if (cp < 0)
      appendHexEscape(&out, 'x', static_cast<unsigned char>(s[pos]), 2);
    else
      appendQuotedChar(&out, cp, s.substr(pos, width));
  }
  out.push_back('"');
  return out;
}

std::string quoted(const std::string& s) {
  return quoted(std::string_view(s));
}

std::string quoted(const char* s) {
  return quoted(std::string_view(s));
}
