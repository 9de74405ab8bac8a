#pragma once

#include <string>
#include <string_view>
#include <vector>

// True when `key` matches `glob` as a whole: `*` stands for any bytes within one path segment (no
// "/"), `**` for any bytes across segments, and "/**/" also for a single "/" (so "/**/password"
// matches "/password" and "/a/b/password"); every other byte stands for itself.
bool globMatches(std::string_view glob, std::string_view key);

// True when one of `globs` (-redact, in the order given) matches `key`: its value is never shown.
bool isRedacted(const std::vector<std::string>& globs, std::string_view key);

// What output shows instead of a redacted value: "(redacted, sha256:1a2b3c4d)", the first 8 hex
// digits of the value's SHA-256, enough to tell that a value changed without showing it.
std::string redactedValue(std::string_view value);
