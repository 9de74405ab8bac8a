/*
 * Writes a plan as sealed JSON, reads it back, and tells which of its keys have moved in the store
 * since. savedPlanText ends the text with a SHA-256 of everything before that field;
 * parseSavedPlan checks this seal first and only then walks the body with PlanReader, which
 * accepts the fields in the written order alone. The writer and the reader must therefore change
 * together. planOf turns the parsed entries back into a Plan, and movedKeys compares their
 * revisions with the stored ones. writePlanFile replaces the target by renaming a finished
 * temporary file over it.
 */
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
#include "sha256.h"
#include "utf8.h"

namespace {

// What a saved plan's last field begins with; the digest covers every byte before it.
constexpr std::string_view kDigestField = "\"sha256\":\"";

// Appends bytes as appendJsonBytes does, or null when `present` is false.
void appendBytesOrNull(std::string* out, bool present, std::string_view bytes) {
  if (present)
    appendJsonBytes(out, bytes);
  else
    out->append("null");
}

}  // namespace

// Puts one change on each line. An absent value is written as null, not as an empty string: an
// added key has no old value, and deleted or kept keys have no new one. readEntry insists on the
// same pairing.
std::string savedPlanText(const Plan& plan, OwnedScope owned, bool prune, int64_t revision) {
  std::string text = "{\"keyloom-sync-plan\":" + std::to_string(kSavedPlanFormat) + ",\"prefix\":";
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
  // The digest is taken before its own field is appended, so it also covers the "]," that closes
  // the list.
  std::string digest = sha256Hex(text);
  text += std::string(kDigestField) + digest + "\"}\n";
  return text;
}

namespace {

// Reads the JSON that savedPlanText writes, token by token, refusing anything else.
struct PlanReader {
  std::string_view text;
  // The next unread byte; failures report it, so it usually points just past the offending token.
  size_t pos = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw Error("not a keyloom-sync plan: " + what + " at byte " + std::to_string(pos));
  }
  void skipBlanks() {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\t' || text[pos] == '\r'))
      ++pos;
  }
  // Skips blanks even when the token does not match, and otherwise consumes nothing, so callers
  // can try one token after another.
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
      // JSON allows control characters in strings only as escapes.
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
    // Checked on the decoded result, since raw bytes are copied unchecked above. Bytes that are
    // not UTF-8 have to come in the base64 form.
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
    // The unquoted null is distinct from the string "null", which bytes() reads as four
    // characters.
    return *present ? bytes() : "";
  }
  // A non-negative integer.
  int64_t integer() {
    skipBlanks();
    size_t start = pos;
    int64_t value = 0;
    while (pos < text.size() && isDigit(text[pos])) {
      // Checked before multiplying, so the sum cannot overflow: the largest value let through is
      // 922337203685477579, and ten times that plus 9 is 9223372036854775799, still below
      // INT64_MAX.
      if (value > (INT64_MAX - 9) / 10) fail("a number too large");
      value = value * 10 + (text[pos++] - '0');
    }
    // Refuses an empty run of digits, which includes a minus sign, and leading zeros: "0" is read
    // but "07" is not.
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
  // These two conditions mirror the nulls that savedPlanText writes. Revision 0 stands for a key
  // that was absent when planned, so it must go with Add and with no other kind; movedKeys relies
  // on that.
  bool wantsOld = entry.kind != ChangeKind::Add;
  bool wantsValue = entry.kind == ChangeKind::Add || entry.kind == ChangeKind::Change;
  if (hasOld != wantsOld || hasValue != wantsValue || (entry.modRevision == 0) != (entry.kind == ChangeKind::Add))
    in.fail("a change whose values do not fit its kind");
  return entry;
}

}  // namespace

SavedPlan parseSavedPlan(std::string_view text, const std::string& name) {
  // The seal first: an altered or cut file is refused before anything in it is believed.
  size_t sealAt = text.rfind(kDigestField);
  // Together with the position of the last digest field this fixes the exact length of the text,
  // so a missing line feed or a trailing byte is refused.
  constexpr size_t kSealTail = 64 + 3;  // the digest, the closing quote and brace, the line feed
  if (sealAt == std::string_view::npos || text.size() != sealAt + kDigestField.size() + kSealTail ||
      !text.ends_with("\"}\n"))
    throw Error("plan " + name + " has no seal at its end: it is not a keyloom-sync plan, or it was cut");
  if (text.substr(sealAt + kDigestField.size(), 64) != sha256Hex(text.substr(0, sealAt)))
    throw Error("plan " + name + " does not match its SHA-256: it was altered or cut");
  // The reader gets only the bytes that the digest covers; the seal itself is not parsed again.
  PlanReader in{text.substr(0, sealAt)};
  SavedPlan saved;
  in.expect("{");
  in.field("keyloom-sync-plan");
  // Decided before the other fields are read, so a plan of another format gets this message rather
  // than a complaint about its shape.
  if (int64_t format = in.integer(); format != kSavedPlanFormat)
    throw Error("plan " + name + " has format " + std::to_string(format) + "; this keyloom-sync reads format " +
                std::to_string(kSavedPlanFormat));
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
  // An empty list is written as "[", a line feed and "]", which take() matches by skipping the
  // blank.
  if (!in.take("]")) {
    do saved.changes.push_back(readEntry(in));
    while (in.take(","));
    in.expect("]");
  }
  in.expect(",");
  in.skipBlanks();
  if (in.pos != in.text.size()) in.fail("unexpected text");
  return saved;
}

// The counts by kind are not in the file; they are counted again from the entries. Only
// `unchanged` is stored, as those keys have no entry.
Plan planOf(const SavedPlan& saved) {
  Plan plan;
  plan.unchanged = saved.unchanged;
  plan.changes.reserve(saved.changes.size());
  for (const SavedPlan::Entry& e : saved.changes) {
    plan.changes.push_back({e.kind, e.key, e.value, e.old, e.modRevision});
    switch (e.kind) {
      case ChangeKind::Add: ++plan.added; break;
      case ChangeKind::Change: ++plan.changed; break;
      case ChangeKind::Delete: ++plan.deleted; break;
      case ChangeKind::Keep: ++plan.kept; break;
    }
  }
  return plan;
}

// The temporary name extends the target's, so both lie in one directory and the rename can replace
// the target in one step. Readers see the old file or the complete new one.
void writePlanFile(const std::string& name, std::string_view text) {
  std::string temporary = name + ".XXXXXX";
  // mkstemp creates the file with mode 0600 whatever the umask.
  FileDescriptor file(mkstemp(temporary.data()));
  if (file.number < 0) throw Error("write plan " + name + ": " + systemReason(errno));
  int err = writeFully(file, text);
  // The contents must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file. Each step runs only if the earlier ones succeeded, so `err` keeps the first
  // failure.
  if (err == 0 && fsync(file.number) != 0) err = errno;
  if (err == 0) err = file.close();
  if (err == 0 && rename(temporary.c_str(), name.c_str()) != 0) err = errno;
  if (err == 0) err = syncDirectoryOf(name);  // so that the rename lasts
  if (err != 0) {
    unlink(temporary.c_str());
    throw Error("write plan " + name + ": " + systemReason(err));
  }
}

// Merges two sequences in key order, so `stored` must yield its pairs in ascending byte order; it
// is read once, going forward. Kept keys are left out because nothing is written to them.
std::vector<std::string> movedKeys(const SavedPlan& saved, const NextStoredPair& stored) {
  std::vector<const SavedPlan::Entry*> writes;
  for (const SavedPlan::Entry& e : saved.changes)
    if (e.kind != ChangeKind::Keep) writes.push_back(&e);
  std::sort(writes.begin(), writes.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
  std::vector<std::string> moved;
  StoredPair pair;
  bool more = stored(&pair);
  for (const SavedPlan::Entry* w : writes) {
    while (more && pair.key < w->key) more = stored(&pair);
    // A missing key counts as revision 0, the same value an Add carries. An Add whose key is still
    // absent thus compares equal, while one whose key now has revision 50 is reported as created.
    int64_t now = more && pair.key == w->key ? pair.modRevision : 0;
    if (now == w->modRevision) continue;
    // A key deleted and created again since the plan has a new nonzero revision, so it is reported
    // as changed.
    const char* what = w->modRevision == 0 ? "was created" : now == 0 ? "was deleted" : "was changed";
    moved.push_back(shownKey(w->key) + " " + what);
  }
  return moved;
}
