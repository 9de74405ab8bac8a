/*
 * Drops trailing 0xFF bytes, then increments the last byte left, so "a\xff" ends at "b".
 */
#include "key_range.h"

std::string prefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return std::string(1, '\0');
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}
