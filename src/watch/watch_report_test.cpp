/*
 * Pins the exact wording of the lines that a long-running run reports, both as text for people and
 * as JSON Lines. The line functions get a fixed time and literal arguments, and the whole returned
 * string is compared, so field order, escaping, singular or plural and the closing newline all
 * count. A changed message in the report code therefore needs the same change in the expected
 * strings here.
 */
#include "watch_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// At namespace scope, so the lambdas in the case table can use it without a capture; only
// captureless lambdas convert to the plain function pointer that the table stores.
const char kTime[] = "2026-12-16T03:00:00.123+0000";

// The wanted value stands before the old one: the first entry goes from "old" to "new". The last
// old value is the single byte 0xFF, which is not valid UTF-8 and so cannot stand in a JSON string
// as it is.
const std::vector<Change> kChanges = {
    {ChangeKind::Change, "/svc/name", "new", "old", 7},
    {ChangeKind::Add, "/svc/gone", "back", "", 0},
    {ChangeKind::Delete, "/svc/foreign", "", "\xff", 9},
};

TEST(WatchReport, DriftAsTimedPlanLines) {
  // The text line of a delete names the key alone, so the unprintable old value does not reach the
  // terminal.
  EXPECT_EQ(driftLines({}, kTime, kChanges),
            "2026-12-16T03:00:00.123+0000 ~ /svc/name: \"old\" → \"new\"\n"
            "2026-12-16T03:00:00.123+0000 + /svc/gone = \"back\"\n"
            "2026-12-16T03:00:00.123+0000 - /svc/foreign\n");
}

TEST(WatchReport, DriftAsJsonLines) {
  // An add carries no "old" and a delete no "value". The byte 0xFF comes out as an object with its
  // base64 form, "/w==", which keeps it apart from a plain string with the same characters.
  EXPECT_EQ(driftLines({true, false}, kTime, kChanges),
            "{\"format_version\":1,\"time\":\"2026-12-16T03:00:00.123+0000\",\"event\":\"drift\",\"action\":\"change\","
            "\"key\":\"/svc/name\",\"old\":\"old\",\"value\":\"new\"}\n"
            "{\"format_version\":1,\"time\":\"2026-12-16T03:00:00.123+0000\",\"event\":\"drift\",\"action\":\"add\","
            "\"key\":\"/svc/gone\",\"value\":\"back\"}\n"
            "{\"format_version\":1,\"time\":\"2026-12-16T03:00:00.123+0000\",\"event\":\"drift\",\"action\":\"delete\","
            "\"key\":\"/svc/foreign\",\"old\":{\"base64\":\"/w==\"}}\n");
}

// Every other line, as text and as JSON: the text after the time, and the JSON object.
TEST(WatchReport, EventLines) {
  // Neither string holds the time, and `json` also lacks "format_version"; the loop below adds
  // them. In the first case {1, 2} is one transaction with two changes, in that order.
  struct Case {
    std::string text, json;
    std::string (*line)(const WatchReport&);
  } cases[] = {
      {"healed 2 changes in 1 transaction", R"({"event":"healed","changes":2,"transactions":1})",
       [](const WatchReport& r) { return healedLine(r, kTime, {1, 2}); }},
      {"! /svc/a\\n is contested: changed again after 5 heals within a minute (another writer wrote \"theirs\", "
       "boot.yml:3 says \"ours\"); healed again in 2m0s",
       R"({"event":"contested","key":"/svc/a\u000a","place":"boot.yml:3","value":"ours","other":"theirs","cool_down_s":120})",
       [](const WatchReport& r) {
         return contestedLine(r, kTime, {ChangeKind::Change, "/svc/a\n", "ours", "theirs", 4}, "boot.yml:3",
                              120'000'000'000);
       }},
      {"retrying contested /svc/a after a cool-down of 1m0s", R"({"event":"contest_retry","key":"/svc/a","cool_down_s":60})",
       [](const WatchReport& r) { return contestRetryLine(r, kTime, "/svc/a", 60'000'000'000); }},
      {"not healed: the lock /svc/ is held by host h; trying again in 400ms",
       R"({"event":"not_healed","reason":"the lock /svc/ is held by host h","retry_in_ms":400})",
       [](const WatchReport& r) { return notHealedLine(r, kTime, "the lock /svc/ is held by host h", 400'000'000); }},
      {"not healed: /a was changed; reading the store again", R"({"event":"race","reason":"/a was changed"})",
       [](const WatchReport& r) { return raceLine(r, kTime, "/a was changed"); }},
      {"deletes not healed: too many", R"({"event":"refused","reason":"too many"})",
       [](const WatchReport& r) { return refusedLine(r, kTime, "too many"); }},
      {"watching 1 range from revision 42", R"({"event":"watching","ranges":1,"revision":42})",
       [](const WatchReport& r) { return watchingLine(r, kTime, 1, 42); }},
      {"reading boot.yml again", R"({"event":"file_read","file":"boot.yml"})",
       [](const WatchReport& r) { return fileReadLine(r, kTime, "boot.yml"); }},
      {"file not applied: boot.yml:3:1: bad; the last good one stays in force",
       R"({"event":"file_error","error":"boot.yml:3:1: bad"})",
       [](const WatchReport& r) { return fileProblemLine(r, kTime, "boot.yml:3:1: bad"); }},
      {"lost the store: context deadline exceeded; reconnecting",
       R"({"event":"store_lost","error":"context deadline exceeded"})",
       [](const WatchReport& r) { return storeLostLine(r, kTime, "context deadline exceeded"); }},
      {"stopped by SIGTERM", R"({"event":"stopped","signal":"SIGTERM"})",
       [](const WatchReport& r) { return stoppedLine(r, kTime, "SIGTERM"); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line({}), std::string(kTime) + " " + c.text + "\n");
    // substr(1) drops the opening brace of `json`, so that its fields follow the time within one
    // object.
    EXPECT_EQ(c.line({true, false}),
              "{\"format_version\":1,\"time\":\"" + std::string(kTime) + "\"," + c.json.substr(1) + "\n");
  }
}

// A contested key whose values are redacted: neither value is shown, as text or as JSON.
TEST(WatchReport, ContestedValuesRedacted) {
  // The pattern hides the value of /svc/password by its path, whatever the value is.
  WatchReport report{false, false, false, {{"/**/password"}, ""}};
  Change change{ChangeKind::Change, "/svc/password", "hunter2", "leaked", 4};
  EXPECT_EQ(contestedLine(report, kTime, change, "boot.yml:3", 60'000'000'000),
            std::string(kTime) + " ! /svc/password is contested: changed again after 5 heals within a minute "
                                 "(another writer wrote (redacted), boot.yml:3 says (redacted)); healed again in 1m0s\n");
  report.json = true;
  // Besides the two replaced values, "redacted":true tells a collector that they are hidden and
  // not literally "(redacted)". The contested case above, with its values shown, has no such
  // field.
  EXPECT_EQ(contestedLine(report, kTime, change, "boot.yml:3", 60'000'000'000),
            "{\"format_version\":1,\"time\":\"" + std::string(kTime) +
                "\",\"event\":\"contested\",\"key\":\"/svc/password\",\"place\":\"boot.yml:3\",\"value\":\"(redacted)\","
                "\"other\":\"(redacted)\",\"redacted\":true,\"cool_down_s\":60}\n");
}

}  // namespace
