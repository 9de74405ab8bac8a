#include "saved_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "ascii.h"
#include "base64.h"
#include "error.h"
#include "file_io.h"
#include "json.h"
#include "plan_output.h"
#include "scope_lock.h"
#include "sha256.h"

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

std::string savedPlanText(const Plan& plan, OwnedScope owned, bool prune, const std::vector<std::string>& redact,
                          int64_t revision, uint64_t clusterId, std::string_view sealKey) {
  std::string text = "{\"keyloom-sync-plan\":" + std::to_string(kSavedPlanFormat) + ",\"cluster\":\"" +
                     clusterIdHex(clusterId) + "\",\"prefix\":";
  appendBytesOrNull(&text, owned.owned, owned.root);
  text += ",\"prune\":" + std::string(prune ? "true" : "false") + ",\"redact\":[";
  for (size_t i = 0; i < redact.size(); ++i) {
    if (i) text += ",";
    appendJsonBytes(&text, redact[i]);
  }
  text += "],\"revision\":" + std::to_string(revision) +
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
    text += ",\"modRevision\":" + std::to_string(c.modRevision) + ",\"createRevision\":" +
            std::to_string(c.createRevision) + ",\"version\":" + std::to_string(c.version) + "}";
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

namespace {

// An iterator over the text's bytes for nlohmann's parser that notes how far it has read, so that
// the reader can tell where each token ends.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* at;
  const char** furthest;  // shared by the copies: the byte after the last one read
  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    *furthest = ++at;
    return *this;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// The fields of a saved plan, in the order savedPlanText writes them: the plan's own, up to its
// checksum or seal, then a change's. The value of each is checked as it is parsed.
enum class Field { Format, Cluster, Prefix, Prune, Redact, Revision, Unchanged, Changes, Digest, End,
                   Kind, Key, Old, Value, ModRevision, CreateRevision, Version, EntryEnd };

// The name of a field as it stands in the file.
std::string_view fieldName(Field field) {
  static constexpr std::string_view kNames[] = {"keyloom-sync-plan", "cluster", "prefix", "prune", "redact", "revision",
                                                "unchanged", "changes", "", "", "kind", "key", "old", "value",
                                                "modRevision", "createRevision", "version", ""};
  return kNames[static_cast<int>(field)];
}

// True for the fields that hold bytes as appendJsonBytes writes them.
bool holdsBytes(Field field) {
  return field == Field::Prefix || field == Field::Redact || field == Field::Key || field == Field::Old ||
         field == Field::Value;
}

// True for the fields that hold a non-negative integer.
bool holdsInteger(Field field) {
  return field == Field::Format || field == Field::Revision || field == Field::Unchanged ||
         field == Field::ModRevision || field == Field::CreateRevision || field == Field::Version;
}

// The kind called `name`, as changeKindName writes it.
bool kindFromName(std::string_view name, ChangeKind* kind) {
  for (ChangeKind k : {ChangeKind::Add, ChangeKind::Change, ChangeKind::Delete, ChangeKind::Keep})
    if (name == changeKindName(k)) {
      *kind = k;
      return true;
    }
  return false;
}

// The first byte of text from `pos` that is not a blank JSON allows between tokens.
size_t skipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\t' || text[pos] == '\r')) ++pos;
  return pos;
}

// Takes nlohmann's parse of a saved plan's text, event by event, into a SavedPlan, refusing any
// other shape than savedPlanText's: its fields in their order, each spelled as written, each value
// of its type. The parser has checked the JSON itself (strings, escapes, UTF-8, numbers).
struct PlanEvents {
  std::string_view text;  // the whole file
  size_t bodyEnd;         // where its checksum or seal field starts
  const std::string& name;
  const char* read;       // the byte after the last one the parser read
  size_t tokenEnd = 0;    // the byte after the last token taken
  SavedPlan saved{};
  SavedPlan::Entry entry{};
  bool hasOld = false, hasValue = false;  // whether the change being read has old and new values
  bool opened = false;                    // the plan's object was opened
  bool inChanges = false;                 // inside the list of changes, between two of them
  bool inRedact = false;                  // inside the list of -redact globs
  Field next = Field::Format;             // the field whose name (or, after it, value) comes next
  bool named = false;                     // the name of `next` was read, its value comes next
  bool inBase64 = false, base64Named = false, base64Read = false;  // inside {"base64": "..."}

  [[noreturn]] void fail(const std::string& what, size_t at) const {
    throw Error("not a keyloom-sync plan: " + what + " at byte " + std::to_string(at));
  }
  // The byte after the last one the parser read.
  size_t here() const { return static_cast<size_t>(read - text.data()); }
  // The first byte after the last token taken that is not a blank.
  size_t nextAt() const { return skipBlanks(text, tokenEnd); }
  // Where the current token starts: after the last token taken, its comma or colon and blanks.
  size_t tokenStart() const {
    size_t pos = nextAt();
    return pos < text.size() && (text[pos] == ',' || text[pos] == ':') ? skipBlanks(text, pos + 1) : pos;
  }
  // Refuses a value that the field expecting it cannot hold, naming what it expected.
  [[noreturn]] void wrongValue() const {
    if (!opened) fail("expected {", tokenStart());
    if (inChanges) fail("expected {", tokenStart());
    if (holdsInteger(next)) fail("expected a number", tokenStart());
    if (next == Field::Prune) fail("expected true or false", tokenStart());
    if ((next == Field::Changes || next == Field::Redact) && !inRedact) fail("expected [", tokenStart());
    fail("expected \"", tokenStart());
  }
  // Checks that a value may come now, the value of a field whose name was read.
  void expectValue() const {
    if (!opened || inChanges || !named || (inBase64 && (!base64Named || base64Read))) wrongValue();
  }
  // Moves past a value taken, to the next field's name.
  void took(size_t end) {
    tokenEnd = end;
    if (inBase64) {
      base64Read = true;
      return;
    }
    named = false;
    next = static_cast<Field>(static_cast<int>(next) + 1);
  }
  // Where the bytes of a field go, and whether it held any (not null).
  std::string* bytesOf(Field field) {
    return field == Field::Redact ? &saved.redact.back()
           : field == Field::Prefix ? &saved.prefix : field == Field::Key ? &entry.key
                                                 : field == Field::Old ? &entry.old
                                                                       : &entry.value;
  }
  bool* presenceOf(Field field) {
    return field == Field::Prefix ? &saved.owned : field == Field::Old ? &hasOld : &hasValue;
  }

  bool null() {
    expectValue();
    if (inBase64 || !holdsBytes(next) || next == Field::Key || next == Field::Redact) wrongValue();
    *presenceOf(next) = false;
    took(here());
    return true;
  }
  bool boolean(bool value) {
    expectValue();
    if (inBase64 || next != Field::Prune) wrongValue();
    saved.prune = value;
    took(here());
    return true;
  }
  bool number_unsigned(uint64_t value) {
    expectValue();
    if (inBase64 || !holdsInteger(next)) wrongValue();
    if (value > INT64_MAX) fail("a number too large", tokenStart());
    int64_t number = static_cast<int64_t>(value);
    if (next == Field::Format && number != kSavedPlanFormat)
      throw Error("plan " + name + " has format " + std::to_string(number) + "; this keyloom-sync reads format " +
                  std::to_string(kSavedPlanFormat));
    if (next == Field::Revision)
      saved.revision = number;
    else if (next == Field::Unchanged)
      saved.unchanged = static_cast<size_t>(number);
    else if (next == Field::ModRevision)
      entry.modRevision = number;
    else if (next == Field::CreateRevision)
      entry.createRevision = number;
    else if (next == Field::Version)
      entry.version = number;
    took(here() - 1);  // the parser reads one byte past a number
    return true;
  }
  bool number_integer(int64_t) { wrongValue(); }
  bool number_float(double, const std::string& digits) {
    // An integer beyond 64 bits reaches here; anything else is no number this reader takes.
    if (!inBase64 && named && holdsInteger(next) && digits.find_first_not_of("0123456789") == std::string::npos)
      fail("a number too large", tokenStart());
    wrongValue();
  }
  bool binary(nlohmann::json::binary_t&) { wrongValue(); }
  bool string(std::string& value) {
    expectValue();
    if (next == Field::Redact && !inBase64) {
      // A glob of the list: the field goes on until the list ends.
      if (!inRedact) wrongValue();
      saved.redact.push_back(std::move(value));
      tokenEnd = here();
      return true;
    }
    if (inBase64) {
      if (!decodeBase64(value, bytesOf(next))) fail("bad base64", here());
    } else if (next == Field::Cluster) {
      if (!clusterIdFromHex(value, &saved.clusterId)) fail("a bad cluster id", here());
    } else if (next == Field::Kind) {
      if (!kindFromName(value, &entry.kind)) fail("an unknown kind of change", here());
    } else if (holdsBytes(next)) {
      *bytesOf(next) = std::move(value);
      if (next != Field::Key) *presenceOf(next) = true;
    } else if (next != Field::Digest) {  // checkedBody has checked the digest
      wrongValue();
    }
    took(here());
    return true;
  }
  bool start_object(size_t) {
    if (!opened) {
      if (text[tokenStart()] != '{') fail("expected {", tokenStart());  // a byte order mark, which nlohmann skips
      opened = true;
    } else if (inChanges) {
      inChanges = false;
      entry = {};
      next = Field::Kind;
    } else {
      expectValue();
      if (inBase64 || !holdsBytes(next) || (next == Field::Redact && !inRedact)) wrongValue();
      if (next == Field::Redact) saved.redact.emplace_back();
      inBase64 = true;
      base64Named = base64Read = false;
    }
    tokenEnd = here();
    return true;
  }
  bool key(std::string&) {
    if (inBase64) {
      if (base64Named) fail("expected }", nextAt());
      expectName("base64");
      base64Named = true;
    } else if (next == Field::Digest) {
      // The plan's fields end where the checksum or seal starts.
      if (tokenStart() != bodyEnd) fail("unexpected text", tokenStart());
    } else if (next == Field::End || next == Field::EntryEnd) {
      fail("expected }", nextAt());
    } else {
      expectName(fieldName(next));
    }
    if (!inBase64) named = true;
    tokenEnd = here();
    return true;
  }
  // Checks that the name just read is `field`'s, spelled as savedPlanText writes it.
  void expectName(std::string_view field) const {
    std::string quoted = "\"" + std::string(field) + "\"";
    if (text.substr(tokenStart(), here() - tokenStart()) != quoted) fail("expected " + quoted, tokenStart());
  }
  bool end_object() {
    if (inBase64) {
      if (!base64Named) fail("expected \"base64\"", nextAt());
      inBase64 = false;
      if (next == Field::Redact) {
        tokenEnd = here();
        return true;
      }
      if (next != Field::Key) *presenceOf(next) = true;
      took(here());
      return true;
    }
    if (next != Field::End && next != Field::EntryEnd)
      fail(next == Field::Kind ? "expected \"kind\"" : next == Field::Format ? "expected \"keyloom-sync-plan\""
                                                                             : "expected ,",
           nextAt());
    tokenEnd = here();
    if (next == Field::EntryEnd) {
      bool wantsOld = entry.kind != ChangeKind::Add;
      bool wantsValue = entry.kind == ChangeKind::Add || entry.kind == ChangeKind::Change;
      bool read = entry.kind != ChangeKind::Add;  // the store held the key: its revisions were read
      if (hasOld != wantsOld || hasValue != wantsValue || (entry.modRevision != 0) != read ||
          (entry.createRevision != 0) != read || (entry.version != 0) != read)
        fail("a change whose values do not fit its kind", here());
      saved.changes.push_back(std::move(entry));
      inChanges = true;
    }
    return true;
  }
  bool start_array(size_t) {
    expectValue();
    if (inBase64 || inRedact || (next != Field::Changes && next != Field::Redact)) wrongValue();
    (next == Field::Redact ? inRedact : inChanges) = true;
    tokenEnd = here();
    return true;
  }
  bool end_array() {
    if (inRedact) {
      inRedact = false;
      took(here());
      return true;
    }
    // Otherwise the list of changes; the parser ends it after a change or right after it opened.
    inChanges = false;
    next = Field::Changes;
    took(here());
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
    fail("text that is not JSON", position);
  }
};

}  // namespace

SavedPlan parseSavedPlan(std::string_view text, const std::string& name, std::string_view sealKey) {
  // The checksum or seal first: a damaged or cut file is refused before anything in it is believed.
  std::string_view body = checkedBody(text, name, sealKey);
  PlanEvents events{.text = text, .bodyEnd = body.size(), .name = name, .read = text.data()};
  const char* end = text.data() + text.size();
  nlohmann::json::sax_parse(CountingIterator{text.data(), &events.read}, CountingIterator{end, &events.read}, &events);
  refuseUnmadePlan(events.saved, name);
  return std::move(events.saved);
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
    bool present = more && pair.key == w->key;
    int64_t now = present ? pair.modRevision : 0;
    // The same revision with another value or history (created at another revision, written another
    // number of times): the store went back (a snapshot restored) and was written again.
    bool rewritten = present && now == w->modRevision &&
                     (pair.value != w->old || pair.createRevision != w->createRevision || pair.version != w->version);
    if (now == w->modRevision && !rewritten) continue;
    const char* what = rewritten                ? "was rewritten at the revision the plan read"
                       : w->modRevision == 0 ? "was created"
                       : now == 0           ? "was deleted"
                                            : "was changed";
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
