#pragma once

#include <string>
#include <string_view>

// A key range [begin, end) of the store; an empty `end` stands for the end of the key space.
struct KeyRange {
  std::string begin, end;
};

// The exclusive end of the key range holding every key that begins with `prefix`.
std::string prefixRangeEnd(std::string_view prefix);
