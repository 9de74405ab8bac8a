/*
 * Tests that a saved plan survives writing and reading, that damaged or misshapen text is refused
 * with a precise message, and that moved keys are found. Most tests start from samplePlan, which
 * has one change of each kind. Parsing tests work on text in memory; only the test of
 * writePlanFile touches the disk.
 */
#include "saved_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "error.h"
#include "file_io.h"
#include "sha256.h"

namespace {

// Returns an empty string when nothing is thrown, so a missing error shows up as a mismatch with
// the expected text. Exceptions of other types pass through and fail the test.
std::string errorOf(auto&& step) {
  try {
    step();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// A plan of every kind of change, with bytes that are not UTF-8 and characters that JSON escapes
// (a bidi override, a tag beyond U+FFFF, a line separator).
Plan samplePlan() {
  Plan plan;
  // The explicit lengths keep the zero bytes, at which a plain C string would end: "/a/" plus
  // 0xFF, 0x00 and "k" makes 6 bytes. The revisions follow the reader's rule: 0 for the Add,
  // nonzero for the others.
  plan.changes = {
      {ChangeKind::Add, "/a/new", "line1\nline2 \"q\" \\ \u202e\U000E0041\u2028", "", 0},
      {ChangeKind::Change, std::string_view("/a/\xff\x00k", 6), std::string_view("\x00\xfe", 2), "é old", 7},
      {ChangeKind::Delete, "/a/gone", "", "", 9},
      {ChangeKind::Keep, "/a/kept", "", "kept value", 3},
  };
  plan.added = plan.changed = plan.deleted = plan.kept = 1;
  plan.unchanged = 5;
  return plan;
}

}  // namespace

TEST(SavedPlan, ReadsBackExactlyWhatWasWritten) {
  Plan plan = samplePlan();
  std::string text = savedPlanText(plan, {true, "/a"}, true, 42);
  EXPECT_NE(text.find("\\u202e\\udb40\\udc41\\u2028\""), std::string::npos);
  SavedPlan saved = parseSavedPlan(text, "p.json");
  EXPECT_TRUE(saved.owned);
  EXPECT_EQ(saved.prefix, "/a");
  EXPECT_TRUE(saved.prune);
  EXPECT_EQ(saved.revision, 42);
  Plan back = planOf(saved);
  ASSERT_EQ(back.changes.size(), plan.changes.size());
  for (size_t i = 0; i < plan.changes.size(); ++i) {
    EXPECT_EQ(back.changes[i].kind, plan.changes[i].kind);
    EXPECT_EQ(back.changes[i].key, plan.changes[i].key);
    EXPECT_EQ(back.changes[i].modRevision, plan.changes[i].modRevision);
    EXPECT_EQ(back.changes[i].old, plan.changes[i].old);
    // The file holds null as the new value of the other kinds, so there is nothing to compare for
    // them.
    if (plan.changes[i].kind == ChangeKind::Add || plan.changes[i].kind == ChangeKind::Change) {
      EXPECT_EQ(back.changes[i].value, plan.changes[i].value);
    }
  }
  // The Add, the Change and the Delete; a Keep is not a write.
  EXPECT_EQ(back.writes(), 3u);
  EXPECT_EQ(back.kept, 1u);
  EXPECT_EQ(back.unchanged, 5u);
  // A run without a prefix and an empty plan.
  SavedPlan empty = parseSavedPlan(savedPlanText(Plan{}, {}, false, 5), "p.json");
  EXPECT_FALSE(empty.owned);
  EXPECT_TRUE(empty.changes.empty());
}

TEST(SavedPlan, AlteredCutOrForeignFilesAreRefused) {
  std::string text = savedPlanText(samplePlan(), {true, "/a"}, false, 42);
  std::string altered = text;
  // Swaps one letter without changing the length, so the seal is still found in its place and only
  // the digest can reveal the change.
  altered[altered.find("kept value")] = 'K';
  std::string otherFormat = text;
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"altered", altered, "plan f does not match its SHA-256: it was altered or cut"},
      {"cut in a change", text.substr(0, text.size() / 2), "plan f has no seal at its end: it is not a keyloom-sync plan, or it was cut"},
      {"cut in the seal", text.substr(0, text.size() - 5), "plan f has no seal at its end: it is not a keyloom-sync plan, or it was cut"},
      {"seal without its line feed", text.substr(0, text.size() - 1), "plan f has no seal at its end: it is not a keyloom-sync plan, or it was cut"},
      {"empty", "", "plan f has no seal at its end: it is not a keyloom-sync plan, or it was cut"},
      {"a YAML file", "a: 1\n", "plan f has no seal at its end: it is not a keyloom-sync plan, or it was cut"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { parseSavedPlan(c.text, "f"); }), c.error) << c.name;
}

TEST(SavedPlan, SealedTextOfAnotherShapeIsRefused) {
  // Texts resealed with a correct digest: only savedPlanText's shape is read.
  auto sealed = [](std::string body) {
    // A correct digest is needed to get past the seal check and reach the reader under test.
    return body + "\"sha256\":\"" + sha256Hex(body) + "\"}\n";
  };
  // These 89 bytes explain the positions in the errors below. A line feed follows at byte 89 and
  // the entry's brace at 90, so the string "move" ends at byte 103 and the reader stops at 104.
  std::string head = "{\"keyloom-sync-plan\":1,\"prefix\":null,\"prune\":false,\"revision\":3,\"unchanged\":0,\"changes\":[";
  struct Case {
    std::string body, error;
  } cases[] = {
      {"{\"keyloom-sync-plan\":2,\"prefix\":null,\"prune\":false,\"revision\":3,\"unchanged\":0,\"changes\":[\n],",
       "plan f has format 2; this keyloom-sync reads format 1"},
      {head + "\n{\"kind\":\"add\",\"key\":\"/k\",\"old\":\"x\",\"value\":\"v\",\"modRevision\":0}\n],",
       "not a keyloom-sync plan: a change whose values do not fit its kind at byte 153"},
      {head + "\n{\"kind\":\"move\",\"key\":\"/k\",\"old\":null,\"value\":\"v\",\"modRevision\":0}\n],",
       "not a keyloom-sync plan: an unknown kind of change at byte 104"},
      {head + "\n{\"kind\":\"add\",\"key\":{\"base64\":\"L/8\"},\"old\":null,\"value\":\"v\",\"modRevision\":0}\n],",
       "not a keyloom-sync plan: bad base64 at byte 125"},
      {head + "\n],\"extra\":1,", "not a keyloom-sync plan: unexpected text at byte 92"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { parseSavedPlan(sealed(c.body), "f"); }), c.error) << c.body;
}

TEST(SavedPlan, WrittenWithMode0600AtomicallyOverAnOlderFile) {
  std::string dir = std::filesystem::temp_directory_path() / ("saved_plan_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string name = dir + "/plan.json";
  {
    FILE* old = std::fopen(name.c_str(), "w");
    std::fputs("old", old);
    std::fclose(old);
    // Wider than 0600, so the mode check below fails if the old file's permissions are carried
    // over.
    chmod(name.c_str(), 0644);
  }
  writePlanFile(name, "new plan");
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(name), "new plan");
  // One entry means that the temporary file is gone and only the plan remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  // A directory that does not exist: nothing is left behind, and the error names the file.
  EXPECT_EQ(errorOf([&] { writePlanFile(dir + "/missing/plan.json", "x"); }),
            "write plan " + dir + "/missing/plan.json: no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(SavedPlan, MovedKeysNamesEachWriteWhoseRevisionDiffers) {
  SavedPlan saved = parseSavedPlan(savedPlanText(samplePlan(), {true, "/a"}, true, 42), "p");
  // The plan expects "/a/new" absent, "/a/gone" at revision 9 and the key with 0xFF at 7. The
  // first case matches all three. In the second, 50 against 0 means created and 8 against 7
  // changed. In the third, the kept key's move from 3 to 60 goes unreported, while the two missing
  // keys count as deleted.
  struct Case {
    std::vector<StoredPair> now;
    std::vector<std::string> moved;
  } cases[] = {
      {{{"/a/gone", "", 9}, {std::string_view("/a/\xff\x00k", 6), "", 7}}, {}},
      {{{"/a/gone", "", 9}, {"/a/new", "", 50}, {std::string_view("/a/\xff\x00k", 6), "", 8}},
       {"/a/new was created", "/a/\\xFF\\x00k was changed"}},
      {{{"/a/kept", "", 60}}, {"/a/gone was deleted", "/a/\\xFF\\x00k was deleted"}},
  };
  for (const Case& c : cases) EXPECT_EQ(movedKeys(saved, storedPairsOf(c.now)), c.moved);
}
