#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sync_plan.h"

// Values longer than this many characters are shown cut, with their length in bytes.
constexpr size_t kShownValueChars = 60;

// True when plan lines get colours: standard output is a terminal and NO_COLOR (`noColor`, null
// when unset) is unset or empty.
bool useColour(bool isTerminal, const char* noColor);

// A key as a plan line shows it: control characters, characters that would reorder or hide text
// on a terminal, backslashes and bytes that are not UTF-8 escaped (\n, \t, \r, \\, \xFF, \u202E);
// everything else as it is.
std::string shownKey(std::string_view key);

// A value as a plan line shows it: in double quotes, escaped as keys are and the quote as \", and
// cut after kShownValueChars characters with "…" and its length, e.g. "aaaa…" (4096 bytes).
std::string shownValue(std::string_view value);

// The plan's lines, one per change ("+ key = value", "~ key: old → new", "- key", "- key (kept,
// not in the file)"), each ended by LF, coloured when `colour`.
std::string planLines(const Plan& plan, bool colour);

// The last line of a plan: "N to add, M to change, D to delete, K unchanged", or "in sync".
std::string summaryLine(const Plan& plan);

// What an apply run got done: transactions and changes written before it ended.
struct ApplyProgress {
  size_t transactions = 0;
  size_t changes = 0;
};

// What the run did, for the JSON document: whether it wrote, how far it got, and its failure.
struct RunOutcome {
  bool dryRun = true;
  ApplyProgress applied;
  std::string error;  // the failure report's text, "" when the run completed
};

// Appends one change's JSON fields, without braces: "action", "key", and "old" and "value" where
// the change has them (texts that are not UTF-8 as {"base64": ...}).
void appendChangeFields(std::string* out, const Change& change);

// The plan and the run's outcome as one JSON document (an object ended by LF): the revision
// read, every change with its key and values (texts that are not UTF-8 as {"base64": ...}), the
// counts, whether the store is in sync, and for an apply run what was applied and any error.
std::string planJson(const Plan& plan, int64_t revision, const RunOutcome& outcome);
