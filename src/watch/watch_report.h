#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plan_output.h"
#include "sync_plan.h"

// How a long-running keyloom-sync writes its report: lines for people, each led by the time, or
// JSON Lines (one object per line, with "format_version", "time" and "event"), for log collectors.
struct WatchReport {
  bool json = false;
  bool colour = false;  // plan lines in colour (never in JSON)
  bool quiet = false;   // no line per change (-quiet); JSON Lines keep them
  Redaction redact;     // the keys whose values are hidden (-redact), every value shown going through `visible`
};

// The plan lines of changes found in the store, each led by `time`: "<time> ~ /a: "x" → "y"".
// As JSON, one {"time", "event": "drift", "action", "key", "old", "value"} per change; changes that
// a new version of the file makes are the event "file_change" (`fromFile`).
std::string driftLines(const WatchReport& report, std::string_view time, const std::vector<Change>& changes,
                       bool fromFile = false);

// What a heal wrote: "<time> healed 1 change in 1 transaction".
std::string healedLine(const WatchReport& report, std::string_view time, const ApplyProgress& applied);

// A key given up on for `coolDownNs`: another writer changed it again (`change`: its value as the
// change's old, the file's as its value, at `place`, "FILE:LINE") after kHealsBeforeContested
// heals within a minute. As JSON: "key", "place", "value", "other", "cool_down_s", and
// "redacted": true when the values are hidden.
std::string contestedLine(const WatchReport& report, std::string_view time, const Change& change,
                          std::string_view place, int64_t coolDownNs);

// A contested key whose cool-down of `coolDownNs` ended: it is healed again if it still differs.
std::string contestRetryLine(const WatchReport& report, std::string_view time, std::string_view key,
                             int64_t coolDownNs);

// A heal that could not be written (`reason`: the lock held by another run past -lock-timeout, the
// store refusing): it is tried again after `retryInNs`, and not counted toward a contest.
std::string notHealedLine(const WatchReport& report, std::string_view time, std::string_view reason,
                          int64_t retryInNs);

// A heal that wrote nothing because a key changed again first (`reason` names it): the store's
// part is read again.
std::string raceLine(const WatchReport& report, std::string_view time, std::string_view reason);

// The deletes of a heal left undone because the plan they belong to is refused (`reason`: no key
// in the files without -allow-empty, more than -max-deletes); the other changes are healed.
std::string refusedLine(const WatchReport& report, std::string_view time, std::string_view reason);

// The watch runs: `ranges` key ranges from store revision `revision` on.
std::string watchingLine(const WatchReport& report, std::string_view time, size_t ranges, int64_t revision);

// The periodic full read (-resync): the scope is read again at a fresh revision and what differs healed.
std::string resyncLine(const WatchReport& report, std::string_view time);

// Another watcher (`leader`, as its key's value says) keeps the scope: this one waits as standby.
std::string standbyLine(const WatchReport& report, std::string_view time, std::string_view leader);

// This watcher keeps the scope now: the first plan follows.
std::string activeLine(const WatchReport& report, std::string_view time);

// This watcher lost its place (its lease or key is gone): it heals nothing until it is active again.
std::string demotedLine(const WatchReport& report, std::string_view time);

// The bootstrap file changed on disk or SIGHUP came: it is read again and its plan applied.
std::string fileReadLine(const WatchReport& report, std::string_view time, std::string_view file);

// The bootstrap file could not be read or is malformed (`error`): nothing is done on its account,
// the last good one stays in force.
std::string fileProblemLine(const WatchReport& report, std::string_view time, std::string_view error);

// The files cannot be used (`error`) by a watcher that keeps no last good version in force: it
// does not take the scope, and waits for a good version.
std::string fileWaitLine(const WatchReport& report, std::string_view time, std::string_view error);

// The store could not be reached (`error`) before the watcher could start; it tries again after
// `retryNs`.
std::string storeWaitLine(const WatchReport& report, std::string_view time, std::string_view error, int64_t retryNs);

// The connection to the store, or its watch, was lost (`error`): one line per outage, before the
// attempts to reconnect.
std::string storeLostLine(const WatchReport& report, std::string_view time, std::string_view error);

// The end of the run on a signal, e.g. "SIGTERM".
std::string stoppedLine(const WatchReport& report, std::string_view time, std::string_view signal);
