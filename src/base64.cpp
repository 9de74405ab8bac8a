/*
 * Packs every three input bytes into a 24-bit group, emitted as four 6-bit alphabet indexes; a
 * tail of one or two bytes is padded.
 */
#include "base64.h"

#include <cstdint>

void appendBase64(std::string* encoded, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Where char is signed, a byte from 0x80 up would otherwise sign-extend over its neighbours'
    // bits.
    const uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6)
      encoded->push_back(kAlphabet[(group >> shift) & 0x3F]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // The missing low bytes count as zero: "A" (0x41) gives 0x410000, indexes 16 and 16, so
    // "QQ==".
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2)
      group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    encoded->push_back(kAlphabet[(group >> 18) & 0x3F]);
    encoded->push_back(kAlphabet[(group >> 12) & 0x3F]);
    encoded->push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    encoded->push_back('=');
  }
}
