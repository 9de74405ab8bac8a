/*
 * Compares the plan's output with exact expected strings. The tests build Plan values by hand and
 * need no store or files. They cover escaping and cutting, the plan lines with and without colour,
 * the summary, the colour choice and the JSON document.
 */
#include "plan_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The string constructor can repeat a single character only; the escape of a line feed has two.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(PlanOutput, ShowsValuesSafely) {
  // The length 7 is given because the text starts with a NUL byte, at which a plain C string would
  // end. The cases of 60 and 61 letters stand on both sides of the cut, and the one with 100 line
  // feeds shows that the limit counts characters before escaping.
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
  // Inside a key the double quote stays as it is, because keys are shown without surrounding
  // quotes.
  EXPECT_EQ("/a b/\\n\\\\\"", shownKey("/a b/\n\\\""));
  EXPECT_EQ(std::string(200, 'k'), shownKey(std::string(200, 'k')));  // keys are never cut
}

TEST(PlanOutput, WritesOneLinePerChangeAndTheSummary) {
  Plan plan;
  plan.changes = {{ChangeKind::Add, "/a", "1", "", 0},
                  {ChangeKind::Change, "/b", "new", "old", 4},
                  {ChangeKind::Delete, "/c", "", "x", 5},
                  {ChangeKind::Keep, "/d", "", "y", 6}};
  // The output functions read these counts as given, so they have to be set to match the four
  // changes above.
  plan.added = plan.changed = plan.deleted = plan.kept = 1;
  plan.unchanged = 7;
  EXPECT_EQ("+ /a = \"1\"\n~ /b: \"old\" → \"new\"\n- /c\n- /d (kept, not in the file)\n", planLines(plan, false));
  // The kept key has no colour codes even when colours are on.
  EXPECT_EQ("\x1b[32m+ /a = \"1\"\x1b[0m\n\x1b[33m~ /b: \"old\" → \"new\"\x1b[0m\n\x1b[31m- /c\x1b[0m\n"
            "- /d (kept, not in the file)\n",
            planLines(plan, true));
  EXPECT_EQ("1 to add, 1 to change, 1 to delete, 7 unchanged\n", summaryLine(plan));
  EXPECT_EQ("in sync\n", summaryLine(Plan{}));
}

TEST(PlanOutput, ColoursOnlyOnATerminalWithoutNoColor) {
  // An empty NO_COLOR counts as unset; any text in it turns colours off.
  EXPECT_TRUE(useColour(true, nullptr));
  EXPECT_TRUE(useColour(true, ""));
  EXPECT_FALSE(useColour(true, "1"));
  EXPECT_FALSE(useColour(false, nullptr));
}

TEST(PlanOutput, WritesTheJsonDocument) {
  Plan plan;
  // The key's bytes 2F FF and the value's byte FE are not UTF-8, so they are expected as base64:
  // "L/8=" and "/g==".
  plan.changes = {{ChangeKind::Add, "/a", "1\n", "", 0}, {ChangeKind::Change, "/\xff", "\xfe", "o\"", 4}};
  plan.added = plan.changed = 1;
  RunOutcome outcome;
  outcome.dryRun = false;
  outcome.applied = {1, 2};
  outcome.error = "etcdserver: permission denied";
  EXPECT_EQ(
      "{\"revision\":9,\"dry_run\":false,\"changes\":[{\"action\":\"add\",\"key\":\"/a\",\"value\":\"1\\u000a\"},"
      "{\"action\":\"change\",\"key\":{\"base64\":\"L/8=\"},\"old\":\"o\\\"\",\"value\":{\"base64\":\"/g==\"}}],"
      "\"add\":1,\"change\":1,\"delete\":0,\"keep\":0,\"unchanged\":0,\"outcome\":\"failed\",\"in_sync\":false,"
      "\"applied\":{\"transactions\":1,\"changes\":2},\"error\":\"etcdserver: permission denied\"}\n",
      planJson(plan, 9, outcome));
  EXPECT_EQ(
      "{\"revision\":3,\"dry_run\":true,\"changes\":[],\"add\":0,\"change\":0,\"delete\":0,\"keep\":0,"
      "\"unchanged\":0,\"outcome\":\"in_sync\",\"in_sync\":true}\n",
      planJson(Plan{}, 3, RunOutcome{}));
}

}  // namespace
