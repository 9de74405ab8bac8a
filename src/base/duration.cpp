#include "duration.h"

#include <time.h>

#include "ascii.h"

namespace {

// 2^63, the magnitude of the most negative Duration; sums up to it are kept unsigned.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

constexpr uint64_t kMicrosecond = 1000;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;

// A unit name and its length in nanoseconds.
struct Unit {
  const char* name;
  uint64_t nanoseconds;
};

// Units a duration may use; micro is accepted as "us", MICRO SIGN and GREEK SMALL LETTER MU.
const Unit kUnits[] = {
  {"ns", 1},
  {"us", kMicrosecond},
  {"\u00b5s", kMicrosecond},
  {"\u03bcs", kMicrosecond},
  {"ms", kMillisecond},
  {"s", kSecond},
  {"m", 60 * kSecond},
  {"h", 3600 * kSecond},
};

// The length in nanoseconds of the unit called name, or 0 when there is no such unit.
uint64_t unitNanoseconds(std::string_view name) {
  for (const Unit& unit : kUnits) {
    if (name == unit.name)
      return unit.nanoseconds;
  }
  return 0;
}

// Consumes leading digits of *s into *value. False when the number exceeds 2^63.
bool consumeWhole(std::string_view* s, uint64_t* value) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s->size() && isDigit((*s)[i]); ++i) {
    const uint64_t digit = (*s)[i] - '0';
    if (v > (kMagnitudeLimit - digit) / 10)
      return false;
    v = v * 10 + digit;
  }
  s->remove_prefix(i);
  *value = v;
  return true;
}

// Consumes leading digits of *s as a fraction: *digits gets them read as an integer, *scale
// 10^(digits taken). Digits stop being taken at the first one that would push the integer past
// 2^63; the rest are consumed without adding precision.
void consumeFraction(std::string_view* s, uint64_t* digits, double* scale) {
  uint64_t f = 0;
  double sc = 1;
  bool full = false;
  size_t i = 0;
  for (; i < s->size() && isDigit((*s)[i]); ++i) {
    const uint64_t digit = (*s)[i] - '0';
    if (full || f > (kMagnitudeLimit - digit) / 10) {
      full = true;
      continue;
    }
    f = f * 10 + digit;
    sc *= 10;
  }
  s->remove_prefix(i);
  *digits = f;
  *scale = sc;
}

// Consumes one number-and-unit group from the front of *s and sets *value to its length in
// nanoseconds. False when the group is malformed or longer than 2^63 ns.
bool consumeGroup(std::string_view* s, uint64_t* value) {
  const size_t before = s->size();
  uint64_t whole;
  if (!consumeWhole(s, &whole))
    return false;
  bool hasDigits = s->size() != before;

  uint64_t fraction = 0;
  double scale = 1;
  if (!s->empty() && s->front() == '.') {
    s->remove_prefix(1);
    const size_t afterPoint = s->size();
    consumeFraction(s, &fraction, &scale);
    hasDigits = hasDigits || s->size() != afterPoint;
  }
  if (!hasDigits)
    return false;

  size_t unitLength = 0;
  while (unitLength < s->size() && !isDigit((*s)[unitLength]) && (*s)[unitLength] != '.')
    ++unitLength;
  const uint64_t unit = unitNanoseconds(s->substr(0, unitLength));
  s->remove_prefix(unitLength);
  if (unit == 0 || whole > kMagnitudeLimit / unit)
    return false;

  // The fraction part is below one unit (at most 3.6e12 ns), where a double is exact enough.
  uint64_t v = whole * unit;
  if (fraction > 0)
    v += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
  if (v > kMagnitudeLimit)
    return false;
  *value = v;
  return true;
}

// Appends the digits of v.
void appendInt(std::string* out, uint64_t v) {
  out->append(std::to_string(v));
}

// Appends "." and the `precision` decimal digits of fraction without trailing zeros; nothing when
// fraction is 0.
void appendFraction(std::string* out, uint64_t fraction, int precision) {
  if (fraction == 0)
    return;
  std::string digits(precision, '0');
  for (int i = precision - 1; i >= 0; --i, fraction /= 10)
    digits[i] = static_cast<char>('0' + fraction % 10);
  digits.erase(digits.find_last_not_of('0') + 1);
  out->push_back('.');
  out->append(digits);
}

// Appends magnitude, a length below one second, in the largest unit of ns, µs and ms it reaches.
void appendSubsecond(std::string* out, uint64_t magnitude) {
  const char* unit = "ns";
  uint64_t perUnit = 1;
  int precision = 0;
  if (magnitude >= kMillisecond) {
    unit = "ms";
    perUnit = kMillisecond;
    precision = 6;
  } else if (magnitude >= kMicrosecond) {
    unit = "\u00b5s";
    perUnit = kMicrosecond;
    precision = 3;
  }
  appendInt(out, magnitude / perUnit);
  appendFraction(out, magnitude % perUnit, precision);
  out->append(unit);
}

// Appends magnitude, at least one second, as hours, minutes and seconds, leaving out leading
// zero hours and minutes.
void appendHoursMinutesSeconds(std::string* out, uint64_t magnitude) {
  const uint64_t seconds = magnitude / kSecond;
  const uint64_t minutes = seconds / 60;
  const uint64_t hours = minutes / 60;
  if (hours > 0) {
    appendInt(out, hours);
    out->push_back('h');
  }
  if (minutes > 0) {
    appendInt(out, minutes % 60);
    out->push_back('m');
  }
  appendInt(out, seconds % 60);
  appendFraction(out, magnitude % kSecond, 9);
  out->push_back('s');
}

}  // namespace

bool parseDuration(std::string_view s, Duration* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = 0;
    return true;
  }
  if (s.empty())
    return false;

  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t group;
    if (!consumeGroup(&s, &group) || group > kMagnitudeLimit - total)
      return false;
    total += group;
  }
  if (!negative && total == kMagnitudeLimit)
    return false;
  // Negating in unsigned arithmetic lets a total of exactly 2^63 become the most negative value.
  *out = static_cast<Duration>(negative ? 0 - total : total);
  return true;
}

std::string formatDuration(Duration d) {
  std::string out;
  uint64_t magnitude = static_cast<uint64_t>(d);
  if (d < 0) {
    out.push_back('-');
    magnitude = 0 - magnitude;
  }
  if (magnitude == 0)
    out.append("0s");
  else if (magnitude < kSecond)
    appendSubsecond(&out, magnitude);
  else
    appendHoursMinutesSeconds(&out, magnitude);
  return out;
}

int64_t monotonicNowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
