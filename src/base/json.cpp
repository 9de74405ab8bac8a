#include "json.h"

#include <cstdio>

#include "base64.h"
#include "hidden_chars.h"
#include "utf8.h"

namespace {

// True for an ASCII byte that stands in a JSON string as it is: printable, not the quote or backslash.
bool plainJsonByte(unsigned char byte) { return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\'; }

// Appends the \uxxxx escape of a code point, beyond U+FFFF as its UTF-16 surrogate pair.
void appendJsonEscape(std::string* out, int32_t cp) {
  char buf[16];
  if (cp > 0xFFFF) {
    unsigned v = static_cast<unsigned>(cp - 0x10000);
    std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
  } else {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  }
  out->append(buf);
}

}  // namespace

void appendJsonString(std::string* out, std::string_view text) {
  out->push_back('"');
  for (size_t pos = 0; pos < text.size();) {
    size_t run = pos;
    while (run < text.size() && plainJsonByte(static_cast<unsigned char>(text[run]))) ++run;
    if (run > pos) {
      out->append(text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    size_t width;
    int32_t cp = decodeUtf8(text, pos, &width);
    if (cp < 0) {
      out->append("\\ufffd");
    } else if (cp == '"' || cp == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && needsEscape(cp))) {
      appendJsonEscape(out, cp);
    } else {
      out->append(text.substr(pos, width));
    }
    pos += width;
  }
  out->push_back('"');
}

void appendJsonBytes(std::string* out, std::string_view bytes) {
  if (isValidUtf8(bytes)) {
    appendJsonString(out, bytes);
    return;
  }
  out->append("{\"base64\":\"");
  appendBase64(out, bytes);
  out->append("\"}");
}
