#include "plan_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "redact.h"

namespace {

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(PlanOutput, ShowsValuesSafely) {
  const std::pair<std::string, std::string> cases[] = {
      {"billing api", "\"billing api\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\n\tx", "\"l1\\nl2\\r\\n\\tx\""},
      {std::string("\0\x1b[31m\x7f", 7), "\"\\x00\\x1B[31m\\x7F\""},
      {"\xff\xfe ok \xc3", "\"\\xFF\\xFE ok \\xC3\""},
      {"é 😀 \u00a0", "\"é 😀 \u00a0\""},
      {"\u202eevil\u2028\ufeff\u0085", "\"\\u202Eevil\\u2028\\uFEFF\\x85\""},
      {std::string(60, 'x'), "\"" + std::string(60, 'x') + "\""},
      {std::string(61, 'x'), "\"" + std::string(60, 'x') + "…\" (61 bytes)"},
      {std::string(100, '\n'), "\"" + repeated("\\n", 60) + "…\" (100 bytes)"},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(shown, shownValue(value));
  EXPECT_EQ("/a b/\\n\\\\\"", shownKey("/a b/\n\\\""));
  EXPECT_EQ(std::string(200, 'k'), shownKey(std::string(200, 'k')));  // keys are never cut
}

// Each class of character that hides or reorders text, escaped in keys and values alike; what
// merely looks unusual stands as it is.
TEST(PlanOutput, EscapesEveryCharacterThatHidesOrReordersText) {
  const std::pair<std::string, std::string> cases[] = {
      {"zw\u200Bx", "zw\\u200Bx"},            // Cf: zero width space
      {"\u061C", "\\u061C"},                  // Cf: Arabic letter mark, a bidirectional control
      {"\u2066x\u2069", "\\u2066x\\u2069"},     // Cf: isolates
      {"soft\u00ADhyphen", "soft\\xADhyphen"},  // Cf: soft hyphen
      {"tag\U000E0041", "tag\\U000E0041"},      // Cf: tag characters
      {"\u2028\u2029", "\\u2028\\u2029"},        // Zl, Zp
      {"\u0085\u009B", "\\x85\\x9B"},            // Cc: C1 controls
      {"\uE000\U000F0000", "\\uE000\\U000F0000"},  // Co: private use
      {"\u0378\uFFFE\U0010FFFF", "\\u0378\\uFFFE\\U0010FFFF"},  // Cn: unassigned, noncharacters
      {"\u3164\uFE0F\u034F", "\\u3164\\uFE0F\\u034F"},  // default ignorable: filler, variation selector, CGJ
      {"\uFFFC\uFFFD", "\\uFFFC\\uFFFD"},        // object and replacement characters
      {"é e\u0301 漢 😀 \u00A0 \u2003", "é e\u0301 漢 😀 \u00A0 \u2003"},  // letters, marks, spaces
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(shown, shownKey(text)) << text;
    EXPECT_EQ("\"" + shown + "\"", shownValue(text)) << text;
  }
}

// A change whose values are cut shows both around the first byte that differs.
TEST(PlanOutput, ShowsWhereCutValuesDiffer) {
  const std::string x499 = std::string(499, 'x'), e30 = repeated("é", 30);
  struct Case {
    std::string old, now, shown;
  };
  const Case cases[] = {
      {"old", "new", "\"old\" → \"new\""},
      {x499 + "a", x499 + "b",
       "at byte 499: \"…" + std::string(20, 'x') + "a\" (500 bytes) → \"…" + std::string(20, 'x') + "b\" (500 bytes)"},
      // Early: the window starts at the value's start and is cut after kShownValueChars characters.
      {"ab" + x499, "aB" + x499,
       "at byte 1: \"ab" + std::string(58, 'x') + "…\" (501 bytes) → \"aB" + std::string(58, 'x') + "…\" (501 bytes)"},
      // One value is the other's start; the short one is shown whole.
      {"short", "short" + std::string(95, 'y'),
       "at byte 5: \"short\" → \"short" + std::string(55, 'y') + "…\" (100 bytes)"},
      {x499 + "tail", x499,
       "at byte 499: \"…" + std::string(20, 'x') + "tail\" (503 bytes) → \"…" + std::string(20, 'x') + "\" (499 bytes)"},
      // The first differing byte inside a character: the window keeps whole characters.
      {e30 + "é" + e30, e30 + "è" + e30,
       "at byte 61: \"…" + repeated("é", 51) + "\" (122 bytes) → \"…" + repeated("é", 20) + "è" + repeated("é", 30) +
           "\" (122 bytes)"},
      // Escapes count as one character each.
      {std::string(100, '\n') + "1", std::string(100, '\n') + "2",
       "at byte 100: \"…" + repeated("\\n", 20) + "1\" (101 bytes) → \"…" + repeated("\\n", 20) + "2\" (101 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.shown, shownChange(c.old, c.now));
}

// With -diff, a change of a multi-line value is followed by the unified diff of its lines.
TEST(PlanOutput, FollowsAChangeOfAMultiLineValueByItsLineDiff) {
  struct Case {
    std::string old, now, lines;
  };
  const Case cases[] = {
      {"a\nb\nc\n", "a\nB\nc\n",
       "~ /k: \"a\\nb\\nc\\n\" → \"a\\nB\\nc\\n\"\n"
       "    @@ -1,3 +1,3 @@\n     a\n    -b\n    +B\n     c\n"},
      {"one", "one\ntwo",
       "~ /k: \"one\" → \"one\\ntwo\"\n"
       "    @@ -1,1 +1,2 @@\n    -one\n    \\ No newline at end of value\n    +one\n    +two\n"
       "    \\ No newline at end of value\n"},
      // Lines are escaped as keys are.
      {"k: 1\n\x1b[2J\u202E\n", "k: 2\n\x1b[2J\u202E\n",
       "~ /k: \"k: 1\\n\\x1B[2J\\u202E\\n\" → \"k: 2\\n\\x1B[2J\\u202E\\n\"\n"
       "    @@ -1,2 +1,2 @@\n    -k: 1\n    +k: 2\n     \\x1B[2J\\u202E\n"},
      // A single line, even ended by LF, has a diff of its words.
      {"v1\n", "v2\n", "~ /k: \"v1\\n\" → \"v2\\n\"\n    [-v1-]{+v2+}\\n\n"},
  };
  PlanStyle diff;
  diff.diff = true;
  for (const Case& c : cases) {
    Plan plan;
    plan.changes = {{ChangeKind::Change, "/k", c.now, c.old, 1}};
    plan.changed = 1;
    EXPECT_EQ(c.lines, planLines(plan, diff));
    // Without -diff, the change line alone.
    EXPECT_EQ(c.lines.substr(0, c.lines.find('\n') + 1), planLines(plan, PlanStyle{}));
  }
  Plan plan;
  plan.changes = {{ChangeKind::Change, "/k", "a\nB\n", "a\nb\n", 1}};
  diff.colour = true;
  EXPECT_EQ("\x1b[33m~ /k: \"a\\nb\\n\" → \"a\\nB\\n\"\x1b[0m\n\x1b[36m    @@ -1,2 +1,2 @@\x1b[0m\n     a\n"
            "\x1b[31m    -b\x1b[0m\n\x1b[32m    +B\x1b[0m\n",
            planLines(plan, diff));
}

// A change of cut values that differ in several places shows a window on each difference.
TEST(PlanOutput, ShowsEveryDifferenceOfCutValues) {
  const std::string filler(200, 'f');
  const std::string old = "{\"timeout\":30,\"x\":\"" + filler + "\",\"admin_token_ttl\":3600}";
  const std::string now = "{\"timeout\":31,\"x\":\"" + filler + "\",\"admin_token_ttl\":999999}";
  Plan plan;
  plan.changes = {{ChangeKind::Change, "/k", now, old, 1}};
  EXPECT_EQ("~ /k: " + shownChange(old, now) +
                "\n    at byte 239: \"…\\\",\\\"admin_token_ttl\\\":3600}\" → \"…\\\",\\\"admin_token_ttl\\\":999999}\"\n",
            planLines(plan, PlanStyle{}));
  // Ten changed words far apart: eight windows, then the count of the others.
  std::string many, changed;
  for (int i = 0; i < 10; ++i) {
    many += "w" + std::to_string(i) + "a " + std::string(100, '.');
    changed += "w" + std::to_string(i) + "b " + std::string(100, '.');
  }
  plan.changes = {{ChangeKind::Change, "/k", changed, many, 1}};
  std::string lines = planLines(plan, PlanStyle{});
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 9);
  EXPECT_NE(lines.find("\n    at byte 106: \"…" + std::string(18, '.') + "w1a " + std::string(38, '.') + "…\" → \"…"),
            std::string::npos) << lines;
  EXPECT_TRUE(lines.ends_with("\n    and 2 more\n")) << lines;
  // A difference that the first window already shows gets no line of its own.
  const std::string early = "A B " + filler, earlyNew = "a b " + filler;
  plan.changes = {{ChangeKind::Change, "/k", earlyNew, early, 1}};
  lines = planLines(plan, PlanStyle{});
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

// With -diff, a change of one-line values is followed by the diff of its words.
TEST(PlanOutput, FollowsAChangeOfAOneLineValueByItsWordDiff) {
  const std::string filler(200, 'f');
  struct Case {
    std::string old, now, lines;
  };
  const Case cases[] = {
      {"{\"timeout\":30,\"x\":\"" + filler + "\",\"admin_token_ttl\":3600}",
       "{\"timeout\":31,\"x\":\"" + filler + "\",\"admin_token_ttl\":999999}",
       "    {\"timeout\":[-30-]{+31+},\"x\":\"" + filler.substr(0, 14) +
           "…\n    …\",\"admin_token_ttl\":[-3600-]{+999999+}}\n"},
      {"a b c", "a c d", "    a [-b -]c{+ d+}\n"},
      {"x\u202Ey", "x\u202Ez", "    [-x\\u202Ey-]{+x\\u202Ez+}\n"},  // escaped as keys are
  };
  PlanStyle diff;
  diff.diff = true;
  for (const Case& c : cases) EXPECT_EQ(c.lines, shownWordDiff(c.old, c.now, false)) << c.old;
  EXPECT_EQ("    a \x1b[31m[-b-]\x1b[0m\x1b[32m{+B+}\x1b[0m c\n", shownWordDiff("a b c", "a B c", true));
  Plan plan;
  plan.changes = {{ChangeKind::Change, "/k", "new", "old", 1}};
  EXPECT_EQ("~ /k: \"old\" → \"new\"\n    [-old-]{+new+}\n", planLines(plan, diff));
}

// The values of redacted keys are shown as "(redacted)" alone, in lines and in JSON, never whole,
// cut, diffed or digested.
TEST(PlanOutput, HidesTheValuesOfRedactedKeys) {
  const std::string longOld = "secret " + std::string(100, 'a') + " one", longNew = "secret " + std::string(100, 'a') + " two";
  Plan plan;
  plan.changes = {{ChangeKind::Add, "/app/db/password", "hunter2", "", 0},
                  {ChangeKind::Change, "/app/token", longNew, longOld, 4},
                  {ChangeKind::Change, "/app/name", "b", "a", 4},
                  {ChangeKind::Delete, "/app/old_token", "", "gone", 5}};
  PlanStyle style;
  style.diff = true;
  style.redact = {{"/**/password", "/app/*token"}, ""};
  EXPECT_EQ("+ /app/db/password = (redacted)\n~ /app/token: (redacted) → (redacted)\n~ /app/name: \"a\" → \"b\"\n    [-a-]{+b+}\n- /app/old_token\n",
            planLines(plan, style));
  std::string json = planJson(plan, 7, RunOutcome{}, style.redact);
  EXPECT_NE(json.find("{\"action\":\"add\",\"key\":\"/app/db/password\",\"value\":\"(redacted)\",\"redacted\":true}"),
            std::string::npos);
  EXPECT_NE(json.find("{\"action\":\"delete\",\"key\":\"/app/old_token\",\"old\":\"(redacted)\",\"redacted\":true}"),
            std::string::npos);
  EXPECT_EQ(json.find("hunter2"), std::string::npos);
  EXPECT_EQ(json.find("secret"), std::string::npos);
}

TEST(PlanOutput, WritesOneLinePerChangeAndTheSummary) {
  Plan plan;
  plan.changes = {{ChangeKind::Add, "/a", "1", "", 0},
                  {ChangeKind::Change, "/b", "new", "old", 4},
                  {ChangeKind::Delete, "/c", "", "x", 5},
                  {ChangeKind::Keep, "/d", "", "y", 6}};
  plan.added = plan.changed = plan.deleted = plan.kept = 1;
  plan.unchanged = 7;
  PlanStyle plain, coloured, quiet;
  coloured.colour = true;
  quiet.quiet = true;
  EXPECT_EQ("+ /a = \"1\"\n~ /b: \"old\" → \"new\"\n- /c\n- /d (kept, not in the file)\n", planLines(plan, plain));
  EXPECT_EQ("\x1b[32m+ /a = \"1\"\x1b[0m\n\x1b[33m~ /b: \"old\" → \"new\"\x1b[0m\n\x1b[31m- /c\x1b[0m\n"
            "- /d (kept, not in the file)\n",
            planLines(plan, coloured));
  EXPECT_EQ("", planLines(plan, quiet));
  EXPECT_EQ("1 to add, 1 to change, 1 to delete, 7 unchanged, 1 kept (not in the file)\n", summaryLine(plan));
  plan.kept = 0;
  EXPECT_EQ("1 to add, 1 to change, 1 to delete, 7 unchanged\n", summaryLine(plan));
  EXPECT_EQ("in sync\n", summaryLine(Plan{}));
  Plan onlyKept;
  onlyKept.kept = 3;
  onlyKept.unchanged = 2;
  EXPECT_EQ("in sync, 3 kept (not in the file)\n", summaryLine(onlyKept));
}

TEST(PlanOutput, ColoursAsAskedOrOnATerminalWithoutNoColorNorADumbTerm) {
  struct Case {
    const char* choice;
    bool terminal;
    const char* noColor;
    const char* term;
    bool coloured;
  };
  const Case cases[] = {
      {"auto", true, nullptr, "xterm", true},   {"auto", true, "", "xterm", true},
      {"auto", true, nullptr, nullptr, true},   {"auto", true, nullptr, "", true},
      {"auto", true, "1", "xterm", false},      {"auto", true, nullptr, "dumb", false},
      {"auto", false, nullptr, "xterm", false}, {"always", false, "1", "dumb", true},
      {"never", true, nullptr, "xterm", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.coloured, useColour(c.choice, c.terminal, c.noColor, c.term))
        << c.choice << " " << c.terminal << " " << (c.noColor ? c.noColor : "unset") << " " << (c.term ? c.term : "unset");
}

TEST(PlanOutput, WritesTheJsonDocument) {
  Plan plan;
  plan.changes = {{ChangeKind::Add, "/a", "1\n\u009b", "", 0}, {ChangeKind::Change, "/\xff", "\xfe", "o\"", 4}};
  plan.added = plan.changed = 1;
  RunOutcome outcome;
  outcome.dryRun = false;
  outcome.applied = {1, 2};
  outcome.error = "etcdserver: permission denied";
  EXPECT_EQ(
      "{\"format_version\":1,\"revision\":9,\"dry_run\":false,\"changes\":[{\"action\":\"add\",\"key\":\"/a\",\"value\":\"1\\u000a\\u009b\"},"
      "{\"action\":\"change\",\"key\":{\"base64\":\"L/8=\"},\"old\":\"o\\\"\",\"value\":{\"base64\":\"/g==\"}}],"
      "\"add\":1,\"change\":1,\"delete\":0,\"keep\":0,\"unchanged\":0,\"outcome\":\"failed\",\"in_sync\":false,"
      "\"applied\":{\"transactions\":1,\"changes\":2},\"error\":\"etcdserver: permission denied\"}\n",
      planJson(plan, 9, outcome));
  EXPECT_EQ(
      "{\"format_version\":1,\"revision\":3,\"dry_run\":true,\"changes\":[],\"add\":0,\"change\":0,\"delete\":0,\"keep\":0,"
      "\"unchanged\":0,\"outcome\":\"in_sync\",\"in_sync\":true}\n",
      planJson(Plan{}, 3, RunOutcome{}));
}

// A -prune saved plan applied into a scope that changed since: not in sync, the keys named; a run
// that ended before its plan: its outcome and error alone.
TEST(PlanOutput, JsonOfAChangedScopeAndOfAnEndBeforeThePlan) {
  Plan plan;
  plan.changes = {{ChangeKind::Delete, "/pp/old", "", "x", 3}};
  plan.deleted = 1;
  RunOutcome outcome;
  outcome.dryRun = false;
  outcome.applied = {1, 1};
  std::vector<std::string> changed = {"/pp/intruder"};
  outcome.changedSincePlan = &changed;
  std::string json = planJson(plan, 5, outcome);
  EXPECT_NE(json.find("\"outcome\":\"applied\",\"in_sync\":false,\"changed_since_plan\":[\"/pp/intruder\"]"),
            std::string::npos)
      << json;
  changed.clear();
  EXPECT_NE(planJson(plan, 5, outcome).find("\"in_sync\":true,\"applied\""), std::string::npos);
  std::vector<std::string> warnings = {"warning: w"};
  EXPECT_EQ(endingJson(true, "stopped by SIGTERM while waiting for the lock; nothing was written", &warnings),
            "{\"format_version\":1,\"outcome\":\"stopped\",\"in_sync\":false,\"warnings\":[\"warning: w\"],"
            "\"error\":\"stopped by SIGTERM while waiting for the lock; nothing was written\"}\n");
  EXPECT_EQ(endingJson(false, "yaml: bad", nullptr),
            "{\"format_version\":1,\"outcome\":\"failed\",\"in_sync\":false,\"error\":\"yaml: bad\"}\n");
}

}  // namespace
