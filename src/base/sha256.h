#pragma once

#include <string>
#include <string_view>

// The SHA-256 digest (FIPS 180-4) of `bytes` as 64 lowercase hexadecimal digits: a saved plan's
// checksum, which finds a damaged or cut file (anyone can compute it again).
std::string sha256Hex(std::string_view bytes);

// The HMAC-SHA-256 (RFC 2104) of `bytes` under `key` as 64 lowercase hexadecimal digits: a saved
// plan's seal, which only a holder of the key can make.
std::string hmacSha256Hex(std::string_view key, std::string_view bytes);

// True when two digests are the same text, compared in a time that does not depend on where they
// differ, so that a seal cannot be guessed byte by byte.
bool sameDigest(std::string_view a, std::string_view b);
