#include "redact.h"

#include <algorithm>
#include <cstdlib>

#include "sha256.h"

namespace {

// One part of a glob: a byte that stands for itself, `*` or `**`.
struct GlobPart {
  enum Kind { Byte, Star, AnyDepth } kind;
  char byte;
};

// The parts of a glob, in order.
std::vector<GlobPart> globParts(std::string_view glob) {
  std::vector<GlobPart> parts;
  for (size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] != '*') {
      parts.push_back({GlobPart::Byte, glob[i]});
    } else if (i + 1 < glob.size() && glob[i + 1] == '*') {
      while (i + 1 < glob.size() && glob[i + 1] == '*') ++i;
      parts.push_back({GlobPart::AnyDepth, '*'});
    } else {
      parts.push_back({GlobPart::Star, '*'});
    }
  }
  return parts;
}

// True for the part at `i` as a byte.
bool isByte(const std::vector<GlobPart>& parts, size_t i, char byte) {
  return i < parts.size() && parts[i].kind == GlobPart::Byte && parts[i].byte == byte;
}

// What a glob position holds while matching: not reached, reached, or reached with its `**`
// having matched nothing yet (only then may "**/" match nothing).
enum : char { kUnreached = 0, kReached = 1, kFresh = 2 };

// Adds to `states` every position reached without taking a byte: past a `*` or `**` (matching
// nothing), and past "**/" where a fresh `**` starts the glob or follows a "/".
void closeStates(const std::vector<GlobPart>& parts, std::vector<char>* states) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!(*states)[i] || parts[i].kind == GlobPart::Byte) continue;
    (*states)[i + 1] = kFresh;
    if ((*states)[i] == kFresh && parts[i].kind == GlobPart::AnyDepth && isByte(parts, i + 1, '/') &&
        (i == 0 || isByte(parts, i - 1, '/')))
      (*states)[i + 2] = kFresh;
  }
}

}  // namespace

bool globMatches(std::string_view glob, std::string_view key) {
  // The positions in the glob that the key's bytes so far can reach, walked side by side, so the
  // cost is the glob's length times the key's, whatever the stars.
  std::vector<GlobPart> parts = globParts(glob);
  std::vector<char> states(parts.size() + 1, kUnreached), next(parts.size() + 1, kUnreached);
  states[0] = kFresh;
  closeStates(parts, &states);
  for (char byte : key) {
    std::fill(next.begin(), next.end(), kUnreached);
    bool any = false;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!states[i]) continue;
      const GlobPart& part = parts[i];
      if (part.kind == GlobPart::Byte) {
        if (part.byte == byte) next[i + 1] = kFresh, any = true;
      } else if (part.kind == GlobPart::AnyDepth || byte != '/') {
        if (!next[i]) next[i] = kReached;
        any = true;
      }
    }
    if (!any) return false;
    closeStates(parts, &next);
    states.swap(next);
  }
  return states[parts.size()] != kUnreached;
}

bool isRedacted(const std::vector<std::string>& globs, std::string_view key) {
  for (const std::string& glob : globs)
    if (globMatches(glob, key)) return true;
  return false;
}

Visible visible(const Redaction& redaction, std::string_view key, std::string_view value) {
  if (!isRedacted(redaction.globs, key)) return {false, value, {}};
  return {true, {}, redactedValue(redaction, value)};
}

std::string redactedValue(const Redaction& redaction, std::string_view value) {
  if (redaction.fingerprintKey.empty()) return "(redacted)";
  // A context of its own, so that a fingerprint is never a seal's digest under the same key.
  std::string message = "keyloom-sync redacted value\n";
  message += value;
  return "(redacted, hmac:" + hmacSha256Hex(redaction.fingerprintKey, message).substr(0, 8) + ")";
}

std::string fingerprintKeyFromEnvironment() {
  const char* key = std::getenv("KEYLOOM_SYNC_PLAN_KEY");
  return key ? key : "";
}
