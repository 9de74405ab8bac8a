/*
 * Wraps OpenSSL's one-shot SHA-256 and HMAC calls, turning their binary result into hexadecimal
 * text and their failures into Error. The texts are then compared with sameDigest, which works on
 * characters, so both sides must use the same letter case.
 */
#include "sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "error.h"

namespace {

// A digest's bytes as lowercase hexadecimal digits.
std::string hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0xAF becomes "af".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  // Room for OpenSSL's largest digest; size tells how many bytes were written, 32 for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256: OpenSSL failed to compute the digest");
  return hex(digest, size);
}

std::string hmacSha256Hex(std::string_view key, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
           bytes.size(), digest, &size) == nullptr)
    throw Error("HMAC-SHA-256: OpenSSL failed to compute the seal");
  return hex(digest, size);
}

bool sameDigest(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both texts, so the lengths must be found equal first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
