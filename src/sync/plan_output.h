#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "redact.h"
#include "sync_plan.h"

// Values longer than this many characters are shown cut, with their length in bytes.
constexpr size_t kShownValueChars = 60;

// Characters shown before the first difference when a change's values are cut.
constexpr size_t kContextChars = 20;

// The most windows a change of cut values shows, each around one difference; the rest are counted.
constexpr size_t kShownWindows = 8;

// How plan lines are written.
struct PlanStyle {
  bool colour = false;  // in ANSI colours
  bool diff = false;    // a change followed by a unified diff of its lines, or of its words for one-line values
  bool quiet = false;   // the summary line alone, no plan lines
  Redaction redact;  // the keys whose values are shown as redactedValue
};

// True when plan lines get colours for -color's `choice` ("always", "never" or "auto"): "auto"
// colours when standard output is a terminal, NO_COLOR (`noColor`, null when unset) is unset or
// empty, and TERM (`term`, null when unset) is not "dumb".
bool useColour(std::string_view choice, bool isTerminal, const char* noColor, const char* term);

// A key as a plan line shows it: backslashes, bytes that are not UTF-8 and every character that
// could hide or reorder text on a terminal escaped (\n, \t, \r, \\, \xFF, \u202E, \U000E0041):
// controls, format characters, line and paragraph separators, default-ignorable, private-use,
// unassigned and noncharacter code points, U+FFF9..U+FFFD; everything else as it is.
std::string shownKey(std::string_view key);

// A value as a plan line shows it: in double quotes, escaped as keys are and the quote as \", and
// cut after kShownValueChars characters with "…" and its length, e.g. "aaaa…" (4096 bytes).
std::string shownValue(std::string_view value);

// A value as a plan line shows it, after `visible`: shownValue of its bytes, or the text shown
// instead of a hidden one.
std::string shownVisible(const Visible& value);

// Appends a value as JSON, after `visible`: its bytes as appendJsonBytes writes them, or the text
// shown instead of a hidden one as a JSON string.
void appendVisible(std::string* out, const Visible& value);

// A change of value as a plan line shows it: `"old" → "new"` when both are shown whole, otherwise
// `at byte N: "…old…" (B bytes) → "…new…" (B bytes)`, each side from kContextChars characters
// before N, the first byte that differs, with "…" where it is cut. planLines follows it by a line
// per further difference (see kShownWindows).
std::string shownChange(std::string_view old, std::string_view now);

// The unified diff of the lines of two values, each line indented by four spaces and escaped as
// keys are, a last line without LF followed by "\ No newline at end of value"; "" when the lines
// are equal. Coloured when `colour`.
std::string shownLineDiff(std::string_view old, std::string_view now, bool colour);

// The word diff of two one-line values: each difference with kContextChars characters around it,
// removed text as [-old-] and added text as {+new+} (coloured when `colour`), escaped as keys are,
// one line per group of differences closer than twice the context, indented by four spaces, with
// "…" where the value goes on: `    …"timeout":[-30-]{+31+},"retries":3…`. "" when they are equal.
std::string shownWordDiff(std::string_view old, std::string_view now, bool colour);

// The plan's lines, one per change ("+ key = value", "~ key: old → new", "- key", "- key (kept,
// not in the file)"), each ended by LF, with `style`'s colours and diffs; the values of keys that
// `style.redact` hides as redactedValue shows them ("(redacted)"), without windows or diffs; a change of cut values
// that differ in several places is followed by a window on each further difference ("    at byte
// N: ...", up to kShownWindows in all, then "    and K more"); "" when `style.quiet`.
std::string planLines(const Plan& plan, const PlanStyle& style);

// The last line of a plan: "N to add, M to change, D to delete, K unchanged", or "in sync" when
// applying it writes nothing; either followed by ", P kept (not in the file)" when keys are kept.
std::string summaryLine(const Plan& plan);

// What an apply run got done: transactions and changes written before it ended.
struct ApplyProgress {
  size_t transactions = 0;
  size_t changes = 0;
  size_t unknown = 0;  // changes of a transaction whose outcome could not be told (its keys unread)
  bool stopped = false;  // a signal stopped the apply between two transactions
};

// What the run did, for the JSON document: whether it wrote, how far it got, and its failure.
struct RunOutcome {
  bool dryRun = true;
  ApplyProgress applied;
  std::string error;  // the failure report's text, "" when the run completed
  const std::vector<std::string>* warnings = nullptr;  // what the run warned of, if anything
  size_t unknown = 0;  // changes of a transaction whose outcome could not be told
  bool alreadyApplied = false;  // a saved plan whose every key already held what it writes
  // A -prune saved plan applied: the keys of its scope that were created or changed since the plan
  // read it, besides its own writes (shown as plan lines show keys). Null when not checked.
  const std::vector<std::string>* changedSincePlan = nullptr;
};

// The version of the JSON documents' layout, their "format_version": raised when a member changes
// its meaning or goes away (new members may come without it).
constexpr int kJsonFormatVersion = 1;

// Appends one change's JSON fields, without braces: "action", "key", and "old" and "value" where
// the change has them (texts that are not UTF-8 as {"base64": ...}); for a key that one of
// `redact` hides, the values as redactedValue shows them and "redacted": true.
void appendChangeFields(std::string* out, const Change& change, const Redaction& redact = {});

// The plan and the run's outcome as one JSON document (an object ended by LF): "format_version"
// (kJsonFormatVersion), the revision read, every change with its key and values (texts that are not UTF-8 as {"base64": ...}), the
// counts, the outcome ("in_sync": the store matched the files already; "planned": a dry run found
// changes; "applied": they were written; "already_applied": a saved plan's keys held its values
// already; "stopped": a signal ended the apply between two transactions; "failed"), whether the
// store matches the files now ("in_sync", false after a -prune saved plan whose scope changed
// since it was read, those keys listed in "changed_since_plan"), for an apply run what was applied,
// and any warnings and error. The values of keys that `redact` hides are hidden as in
// appendChangeFields.
std::string planJson(const Plan& plan, int64_t revision, const RunOutcome& outcome, const Redaction& redact = {});

// The JSON document of a run that ended before it had a plan: "format_version", "outcome"
// ("stopped" when a signal ended it, otherwise "failed"), "in_sync": false, any warnings, and
// "error", the failure's text.
std::string endingJson(bool stopped, const std::string& error, const std::vector<std::string>* warnings);
