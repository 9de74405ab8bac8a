#include "plan_output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hidden_chars.h"
#include "json.h"
#include "line_diff.h"
#include "redact.h"
#include "utf8.h"

namespace {

// Terminal colours of the change kinds and diff lines, and the reset.
const char kGreen[] = "\x1b[32m", kYellow[] = "\x1b[33m", kRed[] = "\x1b[31m", kCyan[] = "\x1b[36m",
           kReset[] = "\x1b[0m";

// True for an ASCII byte shown as it is: printable, and neither the backslash nor, in quotes, the quote.
bool plainAscii(unsigned char byte, bool quoted) {
  return byte >= 0x20 && byte < 0x7F && byte != '\\' && !(quoted && byte == '"');
}

// Appends the escape of one code point: the short forms of LF, tab and CR, \xNN up to U+00FF,
// \uNNNN up to U+FFFF, \UNNNNNNNN beyond.
void appendEscape(std::string* out, int32_t cp) {
  char buf[12];
  switch (cp) {
    case '\n': out->append("\\n"); return;
    case '\t': out->append("\\t"); return;
    case '\r': out->append("\\r"); return;
  }
  const char* format = cp <= 0xFF ? "\\x%02X" : cp <= 0xFFFF ? "\\u%04X" : "\\U%08X";
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(cp));
  out->append(buf);
}

// Appends one character (or invalid byte) of text at pos escaped for a terminal; returns its width in bytes.
size_t appendShownChar(std::string* out, std::string_view text, size_t pos, bool quoted) {
  size_t width;
  int32_t cp = decodeUtf8(text, pos, &width);
  if (cp < 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[pos]));
    out->append(buf);
  } else if (cp == '\\' || (quoted && cp == '"')) {
    out->push_back('\\');
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x80 ? !plainAscii(static_cast<unsigned char>(cp), quoted) : needsEscape(cp)) {
    appendEscape(out, cp);
  } else {
    out->append(text.substr(pos, width));
  }
  return width;
}

// Appends text escaped for a terminal, at most maxChars characters of it; returns whether it all
// fit. Runs of plain ASCII, the common case, are copied at once without decoding.
bool appendShown(std::string* out, std::string_view text, bool quoted, size_t maxChars) {
  size_t chars = 0;
  for (size_t pos = 0; pos < text.size();) {
    if (chars == maxChars) return false;
    size_t end = maxChars - chars < text.size() - pos ? pos + (maxChars - chars) : text.size();
    size_t run = pos;
    while (run < end && plainAscii(static_cast<unsigned char>(text[run]), quoted)) ++run;
    if (run > pos) {
      out->append(text.substr(pos, run - pos));
      chars += run - pos;
      pos = run;
      continue;
    }
    pos += appendShownChar(out, text, pos, quoted);
    ++chars;
  }
  return true;
}

// True for a byte that continues a UTF-8 sequence.
bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The start of the character that holds byte pos of text, at most three bytes back.
size_t characterStart(std::string_view text, size_t pos) {
  for (int back = 0; back < 3 && pos > 0 && pos < text.size() && isContinuation(text[pos]); ++back) --pos;
  return pos;
}

// Where the window of a cut change starts: kContextChars characters before the character that
// holds `at`, the first byte in which old and now differ (their bytes before it are the same).
size_t windowStart(std::string_view old, std::string_view now, size_t at) {
  size_t start = std::min(characterStart(old, at), characterStart(now, at));
  for (size_t chars = 0; chars < kContextChars && start > 0; ++chars) start = characterStart(old, start - 1);
  return start;
}

// The part of a value from byte `start`, as a plan line shows it: quoted, escaped, at most
// kShownValueChars characters, "…" where it is cut and then its length in bytes. Sets *whole to
// whether the value is shown whole.
std::string shownPart(std::string_view value, size_t start, bool* whole) {
  std::string out = start > 0 ? "\"…" : "\"";
  bool fits = appendShown(&out, value.substr(start), true, kShownValueChars);
  out += fits ? "\"" : "…\"";
  *whole = fits && start == 0;
  if (!*whole) out += " (" + std::to_string(value.size()) + " bytes)";
  return out;
}

// One plan line, coloured when `colour` is set.
std::string line(const char* colourCode, bool colour, const std::string& text) {
  return colour ? colourCode + text + kReset + "\n" : text + "\n";
}

// The hunk header of unified diff, "@@ -1,3 +1,4 @@".
std::string hunkHeader(const DiffHunk& hunk) {
  return "@@ -" + std::to_string(hunk.oldStart) + "," + std::to_string(hunk.oldCount) + " +" +
         std::to_string(hunk.newStart) + "," + std::to_string(hunk.newCount) + " @@";
}

// The colour of a diff line by its mark.
const char* diffColour(char mark) { return mark == '+' ? kGreen : mark == '-' ? kRed : ""; }

// True when the value has more than one line.
bool isMultiLine(std::string_view value) {
  size_t lineFeed = value.find('\n');
  return lineFeed != std::string_view::npos && lineFeed + 1 < value.size();
}

// The byte after `chars` characters of text from byte `start`, or the text's end.
size_t afterChars(std::string_view text, size_t start, size_t chars) {
  for (size_t width; chars > 0 && start < text.size(); --chars, start += width) decodeUtf8(text, start, &width);
  return start;
}

// The start of the character `chars` characters before the one that holds byte pos.
size_t beforeChars(std::string_view text, size_t pos, size_t chars) {
  pos = characterStart(text, pos);
  for (; chars > 0 && pos > 0; --chars) pos = characterStart(text, pos - 1);
  return pos;
}

// True when a plan line shows the value whole: it has at most kShownValueChars characters.
bool shownWhole(std::string_view value) {
  return value.size() <= kShownValueChars || afterChars(value, 0, kShownValueChars) == value.size();
}

// A later window of a change's values: the value from byte `start`, quoted, escaped, at most
// kShownValueChars characters, with "…" where it goes on at either end.
std::string windowPart(std::string_view value, size_t start) {
  std::string out = start > 0 ? "\"…" : "\"";
  out += appendShown(&out, value.substr(start), true, kShownValueChars) ? "\"" : "…\"";
  return out;
}

// The lines that follow a change's first line when its values are cut and differ in more places
// than its window shows: "    at byte N: "…old…" → "…new…"" (with "N → M" when the difference
// lies elsewhere in the new value), one per difference not shown yet, up to kShownWindows windows
// in all, then "    and K more".
std::vector<std::string> laterWindows(std::string_view old, std::string_view now) {
  std::vector<std::string> lines;
  if (shownWhole(old) && shownWhole(now)) return lines;
  size_t at = std::mismatch(old.begin(), old.begin() + std::min(old.size(), now.size()), now.begin()).first - old.begin();
  size_t start = windowStart(old, now, at);
  size_t oldShown = afterChars(old, start, kShownValueChars), newShown = afterChars(now, start, kShownValueChars);
  // The common case, one difference: everything after the first window is the same in both.
  size_t tail = 0;
  while (tail < old.size() - at && tail < now.size() - at && old[old.size() - 1 - tail] == now[now.size() - 1 - tail])
    ++tail;
  if (old.size() - tail <= oldShown && now.size() - tail <= newShown) return lines;
  size_t windows = 1;
  for (const DiffSpan& span : wordDiff(old, now)) {
    size_t o = span.oldBegin, n = span.newBegin;
    while (o < span.oldEnd && n < span.newEnd && old[o] == now[n]) ++o, ++n;
    // Already in the last window: both sides show the byte, or everything to their end.
    if ((o < oldShown || oldShown == old.size()) && (n < newShown || newShown == now.size())) continue;
    size_t oldStart = beforeChars(old, o, kContextChars), newStart = beforeChars(now, n, kContextChars);
    oldShown = afterChars(old, oldStart, kShownValueChars);
    newShown = afterChars(now, newStart, kShownValueChars);
    if (++windows > kShownWindows) continue;
    lines.push_back("    at byte " + std::to_string(o) + (o == n ? "" : " → " + std::to_string(n)) + ": " +
                    windowPart(old, oldStart) + " → " + windowPart(now, newStart));
  }
  if (windows > kShownWindows) lines.push_back("    and " + std::to_string(windows - kShownWindows) + " more");
  return lines;
}

// Appends text[begin, end) escaped as keys are.
void appendShownPart(std::string* out, std::string_view text, size_t begin, size_t end) {
  appendShown(out, text.substr(begin, end - begin), false, SIZE_MAX);
}

// Appends a removed or added part of a word diff, [-old-] or {+new+}, coloured when `colour`.
void appendWordEdit(std::string* out, std::string_view text, size_t begin, size_t end, bool removed, bool colour) {
  if (begin == end) return;
  if (colour) *out += removed ? kRed : kGreen;
  *out += removed ? "[-" : "{+";
  appendShownPart(out, text, begin, end);
  *out += removed ? "-]" : "+}";
  if (colour) *out += kReset;
}

}  // namespace

void appendVisible(std::string* out, const Visible& value) {
  if (value.hidden)
    appendJsonString(out, value.text);
  else
    appendJsonBytes(out, value.bytes);
}

std::string shownVisible(const Visible& value) { return value.hidden ? value.text : shownValue(value.bytes); }

std::string shownWordDiff(std::string_view old, std::string_view now, bool colour) {
  std::vector<DiffSpan> spans = wordDiff(old, now);
  std::string out;
  for (size_t first = 0; first < spans.size();) {
    // Differences closer than twice the context share a line.
    size_t last = first;
    while (last + 1 < spans.size() && spans[last + 1].oldBegin - spans[last].oldEnd <= 2 * kContextChars) ++last;
    size_t pos = beforeChars(old, spans[first].oldBegin, kContextChars);
    std::string text = pos > 0 ? "    …" : "    ";
    for (size_t i = first; i <= last; ++i) {
      appendShownPart(&text, old, pos, spans[i].oldBegin);
      appendWordEdit(&text, old, spans[i].oldBegin, spans[i].oldEnd, true, colour);
      appendWordEdit(&text, now, spans[i].newBegin, spans[i].newEnd, false, colour);
      pos = spans[i].oldEnd;
    }
    size_t end = afterChars(old, pos, kContextChars);
    appendShownPart(&text, old, pos, end);
    out += text + (end < old.size() ? "…\n" : "\n");
    first = last + 1;
  }
  return out;
}

bool useColour(std::string_view choice, bool isTerminal, const char* noColor, const char* term) {
  if (choice == "always") return true;
  if (choice == "never") return false;
  return isTerminal && (!noColor || !*noColor) && !(term && std::strcmp(term, "dumb") == 0);
}

std::string shownKey(std::string_view key) {
  std::string out;
  appendShown(&out, key, false, SIZE_MAX);
  return out;
}

std::string shownValue(std::string_view value) {
  bool whole;
  return shownPart(value, 0, &whole);
}

std::string shownChange(std::string_view old, std::string_view now) {
  bool oldWhole, nowWhole;
  std::string shownOld = shownPart(old, 0, &oldWhole), shownNow = shownPart(now, 0, &nowWhole);
  if (oldWhole && nowWhole) return shownOld + " → " + shownNow;
  size_t at = std::mismatch(old.begin(), old.begin() + std::min(old.size(), now.size()), now.begin()).first - old.begin();
  size_t start = windowStart(old, now, at);
  return "at byte " + std::to_string(at) + ": " + shownPart(old, start, &oldWhole) + " → " +
         shownPart(now, start, &nowWhole);
}

std::string shownLineDiff(std::string_view old, std::string_view now, bool colour) {
  std::string out;
  for (const DiffHunk& hunk : lineDiff(old, now)) {
    out += line(kCyan, colour, "    " + hunkHeader(hunk));
    for (const DiffLine& diffLine : hunk.lines) {
      std::string text = "    " + std::string(1, diffLine.mark);
      appendShown(&text, diffLine.text, false, SIZE_MAX);
      out += line(diffColour(diffLine.mark), colour && diffLine.mark != ' ', text);
      if (!diffLine.lineFeed) out += "    \\ No newline at end of value\n";
    }
  }
  return out;
}

std::string planLines(const Plan& plan, const PlanStyle& style) {
  std::string out;
  if (style.quiet) return out;
  for (const Change& c : plan.changes) {
    std::string key = shownKey(c.key);
    // A redacted key's values are shown by the text that replaces them alone: no window, no diff.
    Visible value = visible(style.redact, c.key, c.value), old = visible(style.redact, c.key, c.old);
    switch (c.kind) {
      case ChangeKind::Add: out += line(kGreen, style.colour, "+ " + key + " = " + shownVisible(value)); break;
      case ChangeKind::Change:
        if (value.hidden) {
          out += line(kYellow, style.colour, "~ " + key + ": " + old.text + " → " + value.text);
          break;
        }
        out += line(kYellow, style.colour, "~ " + key + ": " + shownChange(old.bytes, value.bytes));
        for (const std::string& window : laterWindows(old.bytes, value.bytes))
          out += line(kYellow, style.colour, window);
        if (style.diff)
          out += isMultiLine(old.bytes) || isMultiLine(value.bytes) ? shownLineDiff(old.bytes, value.bytes, style.colour)
                                                                    : shownWordDiff(old.bytes, value.bytes, style.colour);
        break;
      case ChangeKind::Delete: out += line(kRed, style.colour, "- " + key); break;
      case ChangeKind::Keep:
        out += c.heldBy ? "- " + key + " (kept: " + c.heldBy->place + " names " + shownKey(c.heldBy->key) +
                              " without a value)\n"
                        : "- " + key + " (kept, not in the file)\n";
        break;
    }
  }
  return out;
}

std::string summaryLine(const Plan& plan) {
  std::string kept = plan.kept ? ", " + std::to_string(plan.kept) + " kept (not in the file)" : "";
  if (plan.inSync()) return "in sync" + kept + "\n";
  return std::to_string(plan.added) + " to add, " + std::to_string(plan.changed) + " to change, " +
         std::to_string(plan.deleted) + " to delete, " + std::to_string(plan.unchanged) + " unchanged" + kept + "\n";
}

void appendChangeFields(std::string* out, const Change& change, const Redaction& redact) {
  Visible old = visible(redact, change.key, change.old), value = visible(redact, change.key, change.value);
  *out += "\"action\":\"";
  *out += changeKindName(change.kind);
  *out += "\",\"key\":";
  appendJsonBytes(out, change.key);
  if (change.kind != ChangeKind::Add) {
    *out += ",\"old\":";
    appendVisible(out, old);
  }
  if (change.kind == ChangeKind::Add || change.kind == ChangeKind::Change) {
    *out += ",\"value\":";
    appendVisible(out, value);
  }
  if (value.hidden) *out += ",\"redacted\":true";
  if (change.heldBy) {
    *out += ",\"reason\":";
    appendJsonString(out, change.heldBy->place + " names " + std::string(change.heldBy->key) + " without a value");
  }
}

namespace {

// Appends ,"name":["text",...] when `texts` holds any.
void appendTexts(std::string* out, const char* name, const std::vector<std::string>* texts) {
  if (!texts || texts->empty()) return;
  *out += ",\"" + std::string(name) + "\":[";
  for (size_t i = 0; i < texts->size(); ++i) {
    if (i) *out += ",";
    appendJsonString(out, (*texts)[i]);
  }
  *out += "]";
}

// Appends ,"error":"text" when there is an error.
void appendError(std::string* out, const std::string& error) {
  if (error.empty()) return;
  *out += ",\"error\":";
  appendJsonString(out, error);
}

}  // namespace

std::string planJson(const Plan& plan, int64_t revision, const RunOutcome& outcome, const Redaction& redact) {
  std::string out = "{\"format_version\":" + std::to_string(kJsonFormatVersion) + ",\"revision\":" +
                    std::to_string(revision) + ",\"dry_run\":" + (outcome.dryRun ? "true" : "false");
  out += ",\"changes\":[";
  for (size_t i = 0; i < plan.changes.size(); ++i) {
    out += i ? ",{" : "{";
    appendChangeFields(&out, plan.changes[i], redact);
    out += "}";
  }
  out += "],\"add\":" + std::to_string(plan.added) + ",\"change\":" + std::to_string(plan.changed) +
         ",\"delete\":" + std::to_string(plan.deleted) + ",\"keep\":" + std::to_string(plan.kept) +
         ",\"unchanged\":" + std::to_string(plan.unchanged);
  bool failed = !outcome.error.empty();
  bool stopped = outcome.applied.stopped;
  const char* result = failed    ? "failed"
                       : plan.inSync() ? "in_sync"
                       : outcome.alreadyApplied ? "already_applied"
                       : outcome.dryRun ? "planned"
                       : stopped        ? "stopped"
                                        : "applied";
  bool scopeMoved = outcome.changedSincePlan && !outcome.changedSincePlan->empty();
  bool inSyncNow = !failed && !scopeMoved && (plan.inSync() || outcome.alreadyApplied || (!outcome.dryRun && !stopped));
  out += ",\"outcome\":\"" + std::string(result) + "\",\"in_sync\":" + (inSyncNow ? "true" : "false");
  appendTexts(&out, "changed_since_plan", outcome.changedSincePlan);
  if (!outcome.dryRun) {
    out += ",\"applied\":{\"transactions\":" + std::to_string(outcome.applied.transactions) +
           ",\"changes\":" + std::to_string(outcome.applied.changes) + "}";
    if (outcome.unknown) out += ",\"unknown\":" + std::to_string(outcome.unknown);
  }
  appendTexts(&out, "warnings", outcome.warnings);
  appendError(&out, outcome.error);
  out += "}\n";
  return out;
}

std::string endingJson(bool stopped, const std::string& error, const std::vector<std::string>* warnings) {
  std::string out = "{\"format_version\":" + std::to_string(kJsonFormatVersion) + ",\"outcome\":\"" +
                    (stopped ? "stopped" : "failed") + "\",\"in_sync\":false";
  appendTexts(&out, "warnings", warnings);
  appendError(&out, error);
  out += "}\n";
  return out;
}
