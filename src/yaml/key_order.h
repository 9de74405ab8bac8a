#pragma once

#include <string_view>

// The export's natural key order ("a2" before "a10"). Two keys are compared at their first
// differing code points: two letters by code point; a letter and another character, the letter
// first after a digit and last otherwise; two other characters by the numbers their runs of
// digits spell, then by fewer digits, then by code point. Keys whose code points are equal but
// whose bytes are not (invalid bytes read as U+FFFD) are ordered by their bytes.

// True when map key a comes before key b in the export's key order.
bool keyLess(std::string_view a, std::string_view b);
