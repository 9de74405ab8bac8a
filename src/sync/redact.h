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

// Which values output hides, and how it names them.
struct Redaction {
  std::vector<std::string> globs;  // the keys whose values are hidden: -redact's, and a saved plan's own
  std::string fingerprintKey;      // the key of the hidden values' fingerprints; "": none is shown
};

// A value as an output may show it: its bytes, or for a key the redaction hides, the text shown instead.
struct Visible {
  bool hidden = false;
  std::string_view bytes;  // the value itself, when not hidden
  std::string text;        // what is shown instead, when hidden (redactedValue)
};

// The one place where a value becomes visible: every output that shows a value (plan lines,
// diffs, JSON, saved-plan reports, the watch's lines, contested reports, errors) asks it first.
Visible visible(const Redaction& redaction, std::string_view key, std::string_view value);

// What output shows instead of a hidden value: "(redacted)", or with a fingerprint key
// "(redacted, hmac:1a2b3c4d)", the first 8 hex digits of the value's HMAC-SHA-256 under that key,
// so that two runs under one key can tell whether a value changed. No unkeyed digest is ever shown:
// one would confirm a guessed secret offline.
std::string redactedValue(const Redaction& redaction, std::string_view value);

// The fingerprint key from the environment: KEYLOOM_SYNC_PLAN_KEY, "" when it is unset or empty.
std::string fingerprintKeyFromEnvironment();
