#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A signed count of nanoseconds.
using Duration = int64_t;

// Reads a duration such as "300ms", "1.5h", "2h45m" or "-2s" into *out: an optional sign, then "0"
// or one or more decimal numbers each followed by a unit (ns, us, µs, μs, ms, s, m, h). False when
// s is not such a duration or its value does not fit in a Duration.
bool parseDuration(std::string_view s, Duration* out);

// The short written form of d, as Go's time.Duration prints it: "0s", "300ms", "1.5s", "1m30s",
// "-2h0m0s", with a fraction only as long as needed.
std::string formatDuration(Duration d);

// The monotonic clock's time now, in nanoseconds: what every timeout and deadline is measured on.
int64_t monotonicNowNs();

