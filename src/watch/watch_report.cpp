/*
 * Turns what a watcher has to report into finished lines of text, which the callers hand to say;
 * nothing is written out or remembered here. Nearly every report goes through eventLine, which
 * picks between a JSON object and a sentence led by the time, so a caller prepares both forms and
 * one is dropped. Drift takes its own path, because one change can fill several text lines and its
 * fields come from the plan's own printers. Values of keys appear only in the drift and contested
 * reports, and those two apply the report's redact setting.
 */
#include "watch_report.h"

#include "contested_keys.h"
#include "duration.h"
#include "json.h"

namespace {

// "1 change", "2 changes": a count and its noun.
std::string counted(size_t n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// The start of a JSON line: {"format_version":1,"time":"...","event":"<name>"
std::string jsonStart(std::string_view time, const char* event) {
  // The object is left open: the caller adds its fields, each led by a comma, and then the closing
  // brace and LF. The event name is copied in unescaped, so it must be a plain literal without
  // quotes or backslashes.
  std::string out = "{\"format_version\":" + std::to_string(kJsonFormatVersion) + ",\"time\":";
  appendJsonString(&out, time);
  out += ",\"event\":\"";
  out += event;
  out += "\"";
  return out;
}

// One report line: `text` led by the time, or the JSON object of `event` with the fields
// `jsonFields` (",\"name\":value..." or "").
std::string eventLine(const WatchReport& report, std::string_view time, const char* event, const std::string& text,
                      const std::string& jsonFields) {
  // The fields follow the event's value directly, so a non-empty jsonFields has to begin with a
  // comma.
  if (report.json) return jsonStart(time, event) + jsonFields + "}\n";
  return std::string(time) + " " + text + "\n";
}

// A JSON field holding a text: ,"name":"text"
std::string textField(const char* name, std::string_view text) {
  // Only the value goes through appendJsonString; the name is copied as it stands.
  std::string out = ",\"";
  out += name;
  out += "\":";
  appendJsonString(&out, text);
  return out;
}

// Each of `lines` (every one ended by LF) led by the time: a change's further windows too.
std::string ledByTime(std::string_view time, std::string_view lines) {
  std::string out;
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find('\n', start);
    // The end lies just past the LF, so the LF is copied with its line. With time T, "a\nb\n"
    // gives end 2 and then 4, hence "T a\nT b\n". A last line without LF takes the rest; adding 1
    // to npos would wrap to 0 and the loop would never finish.
    end = end == std::string_view::npos ? lines.size() : end + 1;
    out += std::string(time) + " ";
    out += lines.substr(start, end - start);
    start = end;
  }
  return out;
}

}  // namespace

std::string driftLines(const WatchReport& report, std::string_view time, const std::vector<Change>& changes,
                       bool fromFile) {
  std::string out;
  // Quiet silences the text form only; JSON lines are still made for whoever reads them by
  // program.
  if (report.quiet && !report.json) return out;
  for (const Change& change : changes) {
    if (report.json) {
      // The origin of a change, file or store, shows only in the JSON event name; the text form
      // reads the same for both.
      out += jsonStart(time, fromFile ? "file_change" : "drift") + ",";
      appendChangeFields(&out, change, report.redact);
      out += "}\n";
      continue;
    }
    // planLines prints a whole plan, so each change is wrapped in a plan of its own and the output
    // keeps the order of the changes.
    Plan single;
    single.changes.push_back(change);
    out += ledByTime(time, planLines(single, PlanStyle{report.colour, false, false, report.redact}));
  }
  return out;
}

std::string healedLine(const WatchReport& report, std::string_view time, const ApplyProgress& applied) {
  return eventLine(report, time, "healed",
                   "healed " + counted(applied.changes, "change") + " in " + counted(applied.transactions, "transaction"),
                   ",\"changes\":" + std::to_string(applied.changes) +
                       ",\"transactions\":" + std::to_string(applied.transactions));
}

std::string contestedLine(const WatchReport& report, std::string_view time, const Change& change,
                          std::string_view place, int64_t coolDownNs) {
  // The value is what the files want and old is what the store was found to hold, so swapping them
  // would blame the wrong writer.
  Visible wanted = visible(report.redact, change.key, change.value), other = visible(report.redact, change.key, change.old);
  std::string fields = ",\"key\":";
  appendJsonBytes(&fields, change.key);
  fields += textField("place", place) + ",\"value\":";
  appendVisible(&fields, wanted);
  fields += ",\"other\":";
  appendVisible(&fields, other);
  // The field is left out when the value is shown, so a reader has to take its absence as false.
  if (wanted.hidden) fields += ",\"redacted\":true";
  // Whole seconds, rounded down: 1'500'000'000 ns gives 1, and a cool-down below a second gives 0.
  // The text form passes the full duration to formatDuration.
  fields += ",\"cool_down_s\":" + std::to_string(coolDownNs / 1'000'000'000);
  // The number of heals follows its constant, but the minute is fixed wording and must be edited
  // by hand if the window changes.
  return eventLine(report, time, "contested",
                   "! " + shownKey(change.key) + " is contested: changed again after " +
                       std::to_string(kHealsBeforeContested) + " heals within a minute (another writer wrote " +
                       shownVisible(other) + ", " + std::string(place) + " says " + shownVisible(wanted) +
                       "); healed again in " + formatDuration(coolDownNs),
                   fields);
}

std::string contestRetryLine(const WatchReport& report, std::string_view time, std::string_view key,
                             int64_t coolDownNs) {
  std::string fields = ",\"key\":";
  // Written with appendJsonBytes as in contestedLine, so that the two events of one key can be
  // matched by it.
  appendJsonBytes(&fields, key);
  fields += ",\"cool_down_s\":" + std::to_string(coolDownNs / 1'000'000'000);
  return eventLine(report, time, "contest_retry",
                   "retrying contested " + shownKey(key) + " after a cool-down of " + formatDuration(coolDownNs),
                   fields);
}

std::string notHealedLine(const WatchReport& report, std::string_view time, std::string_view reason,
                          int64_t retryInNs) {
  // The pause is given in milliseconds here, unlike the seconds of the cool-downs: 250'000'000 ns
  // gives 250, where whole seconds would give 0.
  return eventLine(report, time, "not_healed",
                   "not healed: " + std::string(reason) + "; trying again in " + formatDuration(retryInNs),
                   textField("reason", reason) + ",\"retry_in_ms\":" + std::to_string(retryInNs / 1'000'000));
}

std::string raceLine(const WatchReport& report, std::string_view time, std::string_view reason) {
  // Begins like notHealedLine's text but names no pause, so the event name is what tells the two
  // apart in JSON.
  return eventLine(report, time, "race", "not healed: " + std::string(reason) + "; reading the store again",
                   textField("reason", reason));
}

std::string refusedLine(const WatchReport& report, std::string_view time, std::string_view reason) {
  return eventLine(report, time, "refused", "deletes not healed: " + std::string(reason), textField("reason", reason));
}

std::string watchingLine(const WatchReport& report, std::string_view time, size_t ranges, int64_t revision) {
  // The revision is the first one watched, not the one last read: startWatch passes 42 after a
  // read at 41.
  return eventLine(report, time, "watching",
                   "watching " + counted(ranges, "range") + " from revision " + std::to_string(revision),
                   ",\"ranges\":" + std::to_string(ranges) + ",\"revision\":" + std::to_string(revision));
}

std::string resyncLine(const WatchReport& report, std::string_view time) {
  return eventLine(report, time, "resync", "resync: reading the store's part again", "");
}

std::string standbyLine(const WatchReport& report, std::string_view time, std::string_view leader) {
  return eventLine(report, time, "standby",
                   "standby: keyloom-sync -watch on " + std::string(leader) +
                       " keeps this scope; this one takes over when it stops",
                   textField("leader", leader));
}

std::string activeLine(const WatchReport& report, std::string_view time) {
  // keepScope reports this only after a wait or a demotion; a watcher that is active at once gets
  // no such line.
  return eventLine(report, time, "active", "active: this watcher keeps the scope", "");
}

std::string demotedLine(const WatchReport& report, std::string_view time) {
  return eventLine(report, time, "demoted",
                   "demoted: this watcher's registration is gone (its lease expired or its key was deleted); it heals "
                   "nothing until it is active again",
                   "");
}

std::string fileReadLine(const WatchReport& report, std::string_view time, std::string_view file) {
  // Reported before the reading starts, so it does not mean that the files were good. Several
  // files arrive as one joined text, "a.yml, b.yml", and stay one JSON string.
  return eventLine(report, time, "file_read", "reading " + std::string(file) + " again", textField("file", file));
}

std::string fileProblemLine(const WatchReport& report, std::string_view time, std::string_view error) {
  return eventLine(report, time, "file_error",
                   "file not applied: " + std::string(error) + "; the last good one stays in force",
                   textField("error", error));
}

std::string fileWaitLine(const WatchReport& report, std::string_view time, std::string_view error) {
  // Shares the event name file_error with fileProblemLine: there an active watcher goes on with
  // its last good files, here a waiting one has none in force.
  return eventLine(report, time, "file_error",
                   "file not usable: " + std::string(error) + "; this watcher leaves the scope to others until the file is good",
                   textField("error", error));
}

std::string storeWaitLine(const WatchReport& report, std::string_view time, std::string_view error, int64_t retryNs) {
  return eventLine(report, time, "store_unreachable",
                   "the store cannot be reached: " + std::string(error) + "; trying again in " + formatDuration(retryNs),
                   textField("error", error) + ",\"retry_seconds\":" + std::to_string(retryNs / 1'000'000'000));
}

std::string storeLostLine(const WatchReport& report, std::string_view time, std::string_view error) {
  // Gives no pause, because it is reported once per outage while the pause between attempts keeps
  // growing.
  return eventLine(report, time, "store_lost", "lost the store: " + std::string(error) + "; reconnecting",
                   textField("error", error));
}

std::string stoppedLine(const WatchReport& report, std::string_view time, std::string_view signal) {
  return eventLine(report, time, "stopped", "stopped by " + std::string(signal), textField("signal", signal));
}
