#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decodes the UTF-8 character starting at s[pos] (pos < s.size()). Sets *width to the bytes it takes
// (>= 1) and returns the code point, or -1 for an invalid byte (width 1). Overlong forms, surrogates,
// code points past U+10FFFF, truncated sequences and stray continuation bytes are invalid, each bad
// byte on its own.
int32_t decodeUtf8(std::string_view s, size_t pos, size_t* width);

// Appends the UTF-8 encoding of code point cp to *out (U+FFFD when cp is not a valid code point).
void appendUtf8(std::string* out, int32_t cp);

// True when s is entirely valid UTF-8.
bool isValidUtf8(std::string_view s);

// The code point at s[*pos] (*pos < s.size()), an invalid byte counting as U+FFFD; moves *pos past it.
int32_t nextCodePoint(std::string_view s, size_t* pos);

