#pragma once

#include <cstdint>

// Character classes of ASCII, for bytes and code points alike: characters of other scripts
// (digits and blanks included) are never in them.

// True for a decimal digit "0".."9".
constexpr bool isDigit(int32_t c) {
  return '0' <= c && c <= '9';
}

// True for a space or a tab.
constexpr bool isBlank(int32_t c) {
  return c == ' ' || c == '\t';
}
