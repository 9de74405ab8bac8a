#pragma once

#include <string>
#include <string_view>

// The SHA-256 digest (FIPS 180-4) of `bytes` as 64 lowercase hexadecimal digits: what a saved plan
// is sealed with, so that an altered or cut file is refused.
std::string sha256Hex(std::string_view bytes);
