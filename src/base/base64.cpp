#include "base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

void appendBase64(std::string* encoded, std::string_view bytes) {
  // EVP_EncodeBlock writes the standard alphabet with padding and no line breaks, and a NUL after
  // the text; it takes an int length, so long inputs go in pieces of whole three-byte groups.
  constexpr size_t kPiece = 3 << 20;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const size_t length = std::min(kPiece, bytes.size() - at);
    const size_t size = encoded->size();
    encoded->resize(size + 4 * ((length + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded->data() + size),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(length));
    encoded->resize(size + static_cast<size_t>(written));
  }
}

// Decoding stays our own: OpenSSL's EVP_DecodeBlock is lax (it skips blanks around the text,
// accepts bits left over in the last group and counts padding as zero bytes), and a saved plan's
// bytes are read back only from their one exact encoding.
namespace {

// The value of a base64 digit, or -1.
int digitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool decodeBase64(std::string_view text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (padding == 1 && text[i + 2] == '=') return false;  // "x=y=" is no padding
    uint32_t group = 0;
    for (size_t k = 0; k < 4 - padding; ++k) {
      int v = digitValue(text[i + k]);
      if (v < 0) return false;
      group |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    if ((padding == 1 && (group & 0xFF)) || (padding == 2 && (group & 0xFFFF))) return false;  // bits left over
    bytes->push_back(static_cast<char>(group >> 16));
    if (padding < 2) bytes->push_back(static_cast<char>(group >> 8 & 0xFF));
    if (padding < 1) bytes->push_back(static_cast<char>(group & 0xFF));
  }
  return true;
}
