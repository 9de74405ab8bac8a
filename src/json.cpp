/*
 * Builds JSON text at the end of the caller's string, one code point at a time. Replacing
 * malformed bytes loses them, so appendJsonBytes checks validity first and falls back to base64.
 */
#include "json.h"

#include <cstdio>

#include "base64.h"
#include "utf8.h"

void appendJsonString(std::string* out, std::string_view text) {
  out->push_back('"');
  for (size_t pos = 0; pos < text.size();) {
    size_t width;
    int32_t cp = decodeUtf8(text, pos, &width);
    if (cp < 0) {
      out->append("\\ufffd");
    } else if (cp == '"' || cp == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out->append(buf);
    } else {
      out->append(text.substr(pos, width));
    }
    // decodeUtf8 must set width to at least 1 even when it fails, or the loop would not end.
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
