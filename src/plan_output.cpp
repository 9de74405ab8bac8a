/*
 * Turns a plan into text for people and into a JSON document for programs. For the terminal,
 * planLines passes keys and values through shownKey and shownValue, which share appendShown, so
 * control bytes in the store's data cannot drive the terminal. For JSON, planJson wraps the fields
 * written by appendChangeFields, and escaping is left to the JSON helpers. The counts are read
 * from the plan and not recomputed from its changes, so the caller must have filled them in.
 */
#include "plan_output.h"

#include <cstdio>

#include "json.h"
#include "utf8.h"

namespace {

// Terminal colours of the change kinds, and the reset.
const char kGreen[] = "\x1b[32m", kYellow[] = "\x1b[33m", kRed[] = "\x1b[31m", kReset[] = "\x1b[0m";

// True for code points a terminal should not get raw: controls, line and paragraph separators,
// marks that reorder or hide text, the byte-order mark and noncharacters.
bool needsEscape(int32_t cp) {
  // No code point above U+FFFF is matched, which is what lets appendEscape manage with four
  // hexadecimal digits.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFF);
}

// Appends the escape of one code point: the short forms of LF, tab and CR, \xNN up to U+00FF,
// \uNNNN beyond.
void appendEscape(std::string* out, int32_t cp) {
  char buf[12];
  switch (cp) {
    case '\n': out->append("\\n"); return;
    case '\t': out->append("\\t"); return;
    case '\r': out->append("\\r"); return;
  }
  std::snprintf(buf, sizeof buf, cp <= 0xFF ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(cp));
  out->append(buf);
}

// Appends text escaped for a terminal, at most maxChars characters of it; returns whether it all fit.
bool appendShown(std::string* out, std::string_view text, bool quoted, size_t maxChars) {
  // Counts characters of the source text, not of the escaped output: 60 line feeds count as 60
  // although they print as 120 characters.
  size_t chars = 0;
  for (size_t pos = 0; pos < text.size(); ++chars) {
    // Tested only while text remains, so a text of exactly maxChars characters still counts as
    // whole.
    if (chars == maxChars) return false;
    size_t width;
    int32_t cp = decodeUtf8(text, pos, &width);
    if (cp < 0) {
      char buf[8];
      // Without the cast a byte such as 0xFF could be sign-extended where char is signed, and
      // would print as more than two digits.
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[pos]));
      // The backslash is escaped even in unquoted keys; otherwise a key holding a backslash and an
      // n would look like one holding a line feed.
      out->append(buf);
    } else if (cp == '\\' || (quoted && cp == '"')) {
      out->push_back('\\');
      out->push_back(static_cast<char>(cp));
    } else if (needsEscape(cp)) {
      appendEscape(out, cp);
    } else {
      // Copies the character's original bytes, so valid UTF-8 passes through unchanged.
      out->append(text.substr(pos, width));
    }
    pos += width;
  }
  return true;
}

// One plan line, coloured when `colour` is set.
std::string line(const char* colourCode, bool colour, const std::string& text) {
  // The reset comes before the line feed, so no colour runs into the next line.
  return colour ? colourCode + text + kReset + "\n" : text + "\n";
}

// The name a change kind has in the JSON document.
const char* actionName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Add: return "add";
    case ChangeKind::Change: return "change";
    case ChangeKind::Delete: return "delete";
    case ChangeKind::Keep: return "keep";
  }
  return "";
}

}  // namespace

// The null test must come first, since noColor is dereferenced after it.
bool useColour(bool isTerminal, const char* noColor) { return isTerminal && (!noColor || !*noColor); }

std::string shownKey(std::string_view key) {
  std::string out;
  // SIZE_MAX switches the cut off, so the result can be ignored and a key is shown in full.
  appendShown(&out, key, false, SIZE_MAX);
  return out;
}

std::string shownValue(std::string_view value) {
  std::string out = "\"";
  bool whole = appendShown(&out, value, true, kShownValueChars);
  // The ellipsis stands inside the closing quote and the length outside it; the length is that of
  // the raw value, so 100 line feeds give "(100 bytes)" after 60 escapes.
  out += whole ? "\"" : "…\" (" + std::to_string(value.size()) + " bytes)";
  return out;
}

std::string planLines(const Plan& plan, bool colour) {
  std::string out;
  for (const Change& c : plan.changes) {
    std::string key = shownKey(c.key);
    switch (c.kind) {
      case ChangeKind::Add: out += line(kGreen, colour, "+ " + key + " = " + shownValue(c.value)); break;
      case ChangeKind::Change:
        out += line(kYellow, colour, "~ " + key + ": " + shownValue(c.old) + " → " + shownValue(c.value));
        break;
      // The old value is not shown for a deletion; it appears only in the JSON document.
      case ChangeKind::Delete: out += line(kRed, colour, "- " + key); break;
      case ChangeKind::Keep: out += "- " + key + " (kept, not in the file)\n"; break;
    }
  }
  return out;
}

// Kept keys are not counted in this line, although planLines lists them and planJson reports their
// number.
std::string summaryLine(const Plan& plan) {
  if (plan.inSync()) return "in sync\n";
  return std::to_string(plan.added) + " to add, " + std::to_string(plan.changed) + " to change, " +
         std::to_string(plan.deleted) + " to delete, " + std::to_string(plan.unchanged) + " unchanged\n";
}

void appendChangeFields(std::string* out, const Change& change) {
  *out += "\"action\":\"";
  *out += actionName(change.kind);
  *out += "\",\"key\":";
  appendJsonBytes(out, change.key);
  // An added key has no old value, and a deleted or kept one has no new value; a field that does
  // not apply is left out rather than written empty.
  if (change.kind != ChangeKind::Add) {
    *out += ",\"old\":";
    appendJsonBytes(out, change.old);
  }
  if (change.kind == ChangeKind::Add || change.kind == ChangeKind::Change) {
    *out += ",\"value\":";
    appendJsonBytes(out, change.value);
  }
}

std::string planJson(const Plan& plan, int64_t revision, const RunOutcome& outcome) {
  std::string out = "{\"revision\":" + std::to_string(revision) + ",\"dry_run\":" + (outcome.dryRun ? "true" : "false");
  out += ",\"changes\":[";
  for (size_t i = 0; i < plan.changes.size(); ++i) {
    out += i ? ",{" : "{";
    appendChangeFields(&out, plan.changes[i]);
    out += "}";
  }
  out += "],\"add\":" + std::to_string(plan.added) + ",\"change\":" + std::to_string(plan.changed) +
         ",\"delete\":" + std::to_string(plan.deleted) + ",\"keep\":" + std::to_string(plan.kept) +
         ",\"unchanged\":" + std::to_string(plan.unchanged) + ",\"in_sync\":" + (plan.inSync() ? "true" : "false");
  // A dry run has no "applied" object at all, so a reader can tell it from an apply run that wrote
  // nothing, which reports zeros.
  if (!outcome.dryRun) {
    out += ",\"applied\":{\"transactions\":" + std::to_string(outcome.applied.transactions) +
           ",\"changes\":" + std::to_string(outcome.applied.changes) + "}";
  }
  if (!outcome.error.empty()) {
    out += ",\"error\":";
    appendJsonString(&out, outcome.error);
  }
  out += "}\n";
  return out;
}
