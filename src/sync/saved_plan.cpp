#include "saved_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ascii.h"
#include "base64.h"
#include "error.h"
#include "file_io.h"
#include "json.h"
#include "plan_output.h"
#include "scope_lock.h"
#include "sha256.h"
#include "utf8.h"

namespace {

// A saved plan's last field: its checksum (SHA-256) or its seal (HMAC-SHA-256) over every byte
// before the field.
constexpr std::string_view kChecksumField = "\"checksum\":\"";
constexpr std::string_view kSealField = "\"seal\":\"";
// What follows the last field's 64 hexadecimal digits.
constexpr std::string_view kPlanEnd = "\"}\n";
// The last field of the first format's plans, a bare SHA-256, named so that such a plan is
// refused for its format rather than taken for a damaged file.
constexpr std::string_view kFirstFormatField = "\"sha256\":\"";

// Appends bytes as appendJsonBytes does, or null when `present` is false.
void appendBytesOrNull(std::string* out, bool present, std::string_view bytes) {
  if (present)
    appendJsonBytes(out, bytes);
  else
    out->append("null");
}

}  // namespace

std::string clusterIdHex(uint64_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[id & 0xF]);
    id >>= 4;
  } while (id != 0);
  return text;
}

std::string savedPlanText(const Plan& plan, OwnedScope owned, bool prune, int64_t revision, uint64_t clusterId,
                          std::string_view sealKey) {
  std::string text = "{\"keyloom-sync-plan\":" + std::to_string(kSavedPlanFormat) + ",\"cluster\":\"" +
                     clusterIdHex(clusterId) + "\",\"prefix\":";
  appendBytesOrNull(&text, owned.owned, owned.root);
  text += ",\"prune\":" + std::string(prune ? "true" : "false") + ",\"revision\":" + std::to_string(revision) +
          ",\"unchanged\":" + std::to_string(plan.unchanged) + ",\"changes\":[";
  for (size_t i = 0; i < plan.changes.size(); ++i) {
    const Change& c = plan.changes[i];
    text += i == 0 ? "\n" : ",\n";
    text += "{\"kind\":\"" + std::string(changeKindName(c.kind)) + "\",\"key\":";
    appendJsonBytes(&text, c.key);
    text += ",\"old\":";
    appendBytesOrNull(&text, c.kind != ChangeKind::Add, c.old);
    text += ",\"value\":";
    appendBytesOrNull(&text, c.kind == ChangeKind::Add || c.kind == ChangeKind::Change, c.value);
    text += ",\"modRevision\":" + std::to_string(c.modRevision) + "}";
  }
  text += "\n],";
  if (sealKey.empty())
    text += std::string(kChecksumField) + sha256Hex(text);
  else
    text += std::string(kSealField) + hmacSha256Hex(sealKey, text);
  text += kPlanEnd;
  return text;
}

namespace {

// Reads the JSON that savedPlanText writes, token by token, refusing anything else.
struct PlanReader {
  std::string_view text;
  size_t pos = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw Error("not a keyloom-sync plan: " + what + " at byte " + std::to_string(pos));
  }
  void skipBlanks() {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\t' || text[pos] == '\r'))
      ++pos;
  }
  bool take(std::string_view token) {
    skipBlanks();
    if (!text.substr(pos).starts_with(token)) return false;
    pos += token.size();
    return true;
  }
  void expect(std::string_view token) {
    if (!take(token)) fail("expected " + std::string(token));
  }
  // Four hexadecimal digits of a \u escape.
  int32_t hex4() {
    if (pos + 4 > text.size()) fail("a cut \\u escape");
    int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text[pos++];
      int digit = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (digit < 0) fail("a bad \\u escape");
      value = value * 16 + digit;
    }
    return value;
  }
  // A JSON string's content.
  std::string string() {
    expect("\"");
    std::string out;
    for (;;) {
      if (pos >= text.size()) fail("a cut string");
      char c = text[pos++];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) fail("a control character in a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos >= text.size()) fail("a cut escape");
      char e = text[pos++];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (!text.substr(pos).starts_with("\\u")) fail("a lone surrogate");
            pos += 2;
            int32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("a lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("a lone surrogate");
          }
          appendUtf8(&out, cp);
          break;
        }
        default: fail("a bad escape");
      }
    }
    if (!isValidUtf8(out)) fail("a string that is not UTF-8");
    return out;
  }
  // Bytes as appendJsonBytes writes them: a string, or {"base64": "..."}.
  std::string bytes() {
    if (!take("{")) return string();
    expect("\"base64\"");
    expect(":");
    std::string decoded;
    if (!decodeBase64(string(), &decoded)) fail("bad base64");
    expect("}");
    return decoded;
  }
  // Bytes, or null (*present false).
  std::string bytesOrNull(bool* present) {
    *present = !take("null");
    return *present ? bytes() : "";
  }
  // A non-negative integer.
  int64_t integer() {
    skipBlanks();
    size_t start = pos;
    int64_t value = 0;
    while (pos < text.size() && isDigit(text[pos])) {
      if (value > (INT64_MAX - 9) / 10) fail("a number too large");
      value = value * 10 + (text[pos++] - '0');
    }
    if (pos == start || (pos - start > 1 && text[start] == '0')) fail("expected a number");
    return value;
  }
  bool boolean() {
    if (take("true")) return true;
    if (take("false")) return false;
    fail("expected true or false");
  }
  // One field's name and colon.
  void field(std::string_view name) {
    expect("\"" + std::string(name) + "\"");
    expect(":");
  }
};

// The kind called `name`, as changeKindName writes it.
bool kindFromName(std::string_view name, ChangeKind* kind) {
  for (ChangeKind k : {ChangeKind::Add, ChangeKind::Change, ChangeKind::Delete, ChangeKind::Keep})
    if (name == changeKindName(k)) {
      *kind = k;
      return true;
    }
  return false;
}

// One change line.
SavedPlan::Entry readEntry(PlanReader& in) {
  SavedPlan::Entry entry;
  in.expect("{");
  in.field("kind");
  if (!kindFromName(in.string(), &entry.kind)) in.fail("an unknown kind of change");
  in.expect(",");
  in.field("key");
  entry.key = in.bytes();
  in.expect(",");
  in.field("old");
  bool hasOld, hasValue;
  entry.old = in.bytesOrNull(&hasOld);
  in.expect(",");
  in.field("value");
  entry.value = in.bytesOrNull(&hasValue);
  in.expect(",");
  in.field("modRevision");
  entry.modRevision = in.integer();
  in.expect("}");
  bool wantsOld = entry.kind != ChangeKind::Add;
  bool wantsValue = entry.kind == ChangeKind::Add || entry.kind == ChangeKind::Change;
  if (hasOld != wantsOld || hasValue != wantsValue || (entry.modRevision == 0) != (entry.kind == ChangeKind::Add))
    in.fail("a change whose values do not fit its kind");
  return entry;
}

}  // namespace

namespace {

// A cluster id as clusterIdHex writes it.
bool clusterIdFromHex(std::string_view text, uint64_t* id) {
  if (text.empty() || text.size() > 16 || (text.size() > 1 && text[0] == '0')) return false;
  *id = 0;
  for (char c : text) {
    int digit = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    *id = *id << 4 | static_cast<uint64_t>(digit);
  }
  return true;
}

// The part of the text that the checksum or the seal covers, after checking the one against it.
// Refuses a file without either at its end, a mismatch, and a file whose kind of ending does not
// fit `sealKey`: while a key is given only sealed plans are read, and without one a sealed plan
// cannot be checked.
std::string_view checkedBody(std::string_view text, const std::string& name, std::string_view sealKey) {
  constexpr size_t kDigestSize = 64;
  size_t digestAt = text.size() - std::min(text.size(), kPlanEnd.size() + kDigestSize);
  std::string_view head = text.substr(0, digestAt), digest = text.substr(digestAt, kDigestSize);
  bool sealed = head.ends_with(kSealField);
  if (text.ends_with(kPlanEnd) && head.ends_with(kFirstFormatField) && text.starts_with("{\"keyloom-sync-plan\":1,"))
    throw Error("plan " + name + " has format 1; this keyloom-sync reads format " + std::to_string(kSavedPlanFormat));
  if (!text.ends_with(kPlanEnd) || !(sealed || head.ends_with(kChecksumField)))
    throw Error("plan " + name + " has no checksum at its end: it is not a keyloom-sync plan, or it was cut");
  std::string_view body = head.substr(0, head.size() - (sealed ? kSealField : kChecksumField).size());
  if (sealed && sealKey.empty())
    throw Error("plan " + name + " is sealed with a key: set KEYLOOM_SYNC_PLAN_KEY to the key that sealed it");
  if (!sealed && !sealKey.empty())
    throw Error("plan " + name + " is not sealed, and KEYLOOM_SYNC_PLAN_KEY is set: only plans sealed with that key " +
                "are read");
  if (sealed && !sameDigest(digest, hmacSha256Hex(sealKey, body)))
    throw Error("plan " + name + " does not match its seal: it was altered, or sealed with another key");
  if (!sealed && digest != sha256Hex(body))
    throw Error("plan " + name + " does not match its checksum: it was damaged or cut");
  return body;
}

// Refuses a plan that keyloom-sync could not have made, whatever its checksum or seal says: a
// key listed twice, a delete or a kept key outside the plan's scope, a delete without -prune, or a
// key that is keyloom-sync's own.
void refuseUnmadePlan(const SavedPlan& saved, const std::string& name) {
  auto refuse = [&](const std::string& why) { throw Error("plan " + name + " is refused: " + why); };
  OwnedScope scope{saved.owned, saved.prefix};
  std::string scopeText =
      saved.owned ? "its scope " + shownKey(saved.prefix) : "no scope (it was made without -prefix)";
  std::vector<std::string_view> keys;
  keys.reserve(saved.changes.size());
  for (const SavedPlan::Entry& e : saved.changes) {
    keys.push_back(e.key);
    if (isReservedKey(e.key))
      refuse("it lists " + shownKey(e.key) + ", a key of keyloom-sync's own, which plans never touch");
    bool deletes = e.kind == ChangeKind::Delete;
    if ((deletes || e.kind == ChangeKind::Keep) && !isOwned(scope, e.key))
      refuse("it " + std::string(deletes ? "deletes " : "keeps ") + shownKey(e.key) + ", outside " + scopeText);
    if (deletes && !saved.prune) refuse("it deletes " + shownKey(e.key) + " although it was made without -prune");
  }
  std::sort(keys.begin(), keys.end());
  if (auto twice = std::adjacent_find(keys.begin(), keys.end()); twice != keys.end())
    refuse("it lists " + shownKey(*twice) + " twice");
}

}  // namespace

SavedPlan parseSavedPlan(std::string_view text, const std::string& name, std::string_view sealKey) {
  // The checksum or seal first: a damaged or cut file is refused before anything in it is believed.
  PlanReader in{checkedBody(text, name, sealKey)};
  SavedPlan saved;
  in.expect("{");
  in.field("keyloom-sync-plan");
  if (int64_t format = in.integer(); format != kSavedPlanFormat)
    throw Error("plan " + name + " has format " + std::to_string(format) + "; this keyloom-sync reads format " +
                std::to_string(kSavedPlanFormat));
  in.expect(",");
  in.field("cluster");
  if (!clusterIdFromHex(in.string(), &saved.clusterId)) in.fail("a bad cluster id");
  in.expect(",");
  in.field("prefix");
  saved.prefix = in.bytesOrNull(&saved.owned);
  in.expect(",");
  in.field("prune");
  saved.prune = in.boolean();
  in.expect(",");
  in.field("revision");
  saved.revision = in.integer();
  in.expect(",");
  in.field("unchanged");
  saved.unchanged = static_cast<size_t>(in.integer());
  in.expect(",");
  in.field("changes");
  in.expect("[");
  if (!in.take("]")) {
    do saved.changes.push_back(readEntry(in));
    while (in.take(","));
    in.expect("]");
  }
  in.expect(",");
  in.skipBlanks();
  if (in.pos != in.text.size()) in.fail("unexpected text");
  refuseUnmadePlan(saved, name);
  return saved;
}

Plan planOf(const SavedPlan& saved) {
  std::vector<Change> changes;
  changes.reserve(saved.changes.size());
  for (const SavedPlan::Entry& e : saved.changes) changes.push_back({e.kind, e.key, e.value, e.old, e.modRevision});
  Plan plan = planOf(std::move(changes));
  plan.unchanged = saved.unchanged;
  return plan;
}

void writePlanFile(const std::string& name, std::string_view text) {
  std::string temporary = name + ".XXXXXX";
  // mkstemp creates the file with mode 0600 whatever the umask.
  FileDescriptor file(mkstemp(temporary.data()));
  if (file.number < 0) throw Error("write plan " + name + ": " + systemReason(errno));
  int err = writeFully(file, text);
  if (err == 0 && fsync(file.number) != 0) err = errno;
  if (err == 0) err = file.close();
  if (err == 0 && rename(temporary.c_str(), name.c_str()) != 0) err = errno;
  if (err == 0) err = syncDirectoryOf(name);  // so that the rename lasts
  if (err != 0) {
    unlink(temporary.c_str());
    throw Error("write plan " + name + ": " + systemReason(err));
  }
}

namespace {

// The writes of a saved plan, sorted by key.
std::vector<const SavedPlan::Entry*> writesByKey(const SavedPlan& saved) {
  std::vector<const SavedPlan::Entry*> writes;
  for (const SavedPlan::Entry& e : saved.changes)
    if (e.kind != ChangeKind::Keep) writes.push_back(&e);
  std::sort(writes.begin(), writes.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
  return writes;
}

}  // namespace

std::vector<std::string> movedKeys(const SavedPlan& saved, const NextStoredPair& stored) {
  std::vector<std::string> moved;
  StoredPair pair;
  bool more = stored(&pair);
  for (const SavedPlan::Entry* w : writesByKey(saved)) {
    while (more && pair.key < w->key) more = stored(&pair);
    int64_t now = more && pair.key == w->key ? pair.modRevision : 0;
    if (now == w->modRevision) continue;
    const char* what = w->modRevision == 0 ? "was created" : now == 0 ? "was deleted" : "was changed";
    moved.push_back(shownKey(w->key) + " " + what);
  }
  return moved;
}

bool holdsPlannedValues(const SavedPlan& saved, const NextStoredPair& stored) {
  StoredPair pair;
  bool more = stored(&pair);
  for (const SavedPlan::Entry* w : writesByKey(saved)) {
    while (more && pair.key < w->key) more = stored(&pair);
    bool present = more && pair.key == w->key;
    if (w->kind == ChangeKind::Delete ? present : !present || pair.value != w->value) return false;
  }
  return true;
}
