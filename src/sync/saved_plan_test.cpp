/*
 * Checks that a plan survives being saved and read back, and that a damaged, resealed or
 * impossible one is refused with an exact message. Plans built in memory go through savedPlanText
 * to parseSavedPlan; the result is compared field by field or handed, with lists of store pairs,
 * to movedKeys and holdsPlannedValues, so no etcd server is needed. Several tests share
 * samplePlan, so a change to its entries also changes what those tests must expect. Error texts
 * are compared whole, byte offsets included, which ties the cases to the format's exact layout.
 */
#include "saved_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "error.h"
#include "file_io.h"
#include "sha256.h"
#include "test_error.h"

namespace {

// A plan of every kind of change, with bytes that are not UTF-8 and characters that JSON escapes
// (a bidi override, a tag beyond U+FFFF, a line separator).
// The sample plan's added value: quotes, a backslash, and characters that JSON escapes.
constexpr std::string_view kAddedValue = "line1\nline2 \"q\" \\ \u202e\U000E0041\u2028";

// The changes as a plan reads them: each key the store held was written twice (version 2), the
// first time one revision before its last change.
std::vector<Change> withHistories(std::vector<Change> changes) {
  // A mod revision of 0 marks a key the store lacked, so its other two numbers stay 0 too. Give 2
  // or more otherwise: 1 would yield create revision 0, which the parser refuses for a key that
  // was read.
  for (Change& c : changes)
    if (c.modRevision != 0) c.createRevision = c.modRevision - 1, c.version = 2;
  return changes;
}

// The entries are deliberately not in key order, so the sorted result of movedKeys cannot come
// from plan order alone. The deleted and kept keys lie under /a, and there is a delete, so the
// plan must be saved with a scope holding /a and with prune set, or parsing refuses it.
Plan samplePlan() {
  Plan plan;
  // The key and value holding a zero byte are given with their lengths, 6 and 2; without them the
  // view would end at that byte.
  plan.changes = withHistories({
      {ChangeKind::Add, "/a/new", kAddedValue, "", 0},
      {ChangeKind::Change, std::string_view("/a/\xff\x00k", 6), std::string_view("\x00\xfe", 2), "é old", 7},
      {ChangeKind::Delete, "/a/gone", "", "", 9},
      {ChangeKind::Keep, "/a/kept", "", "kept value", 3},
  });
  // No makePlan runs here, so the counts are set by hand and must match the entries: one of each
  // kind. Unchanged keys have no entry, just this number.
  plan.added = plan.changed = plan.deleted = plan.kept = 1;
  plan.unchanged = 5;
  return plan;
}

}  // namespace

// A round trip through the text must keep kinds, raw bytes, revisions and the order of the
// changes.
TEST(SavedPlan, ReadsBackExactlyWhatWasWritten) {
  Plan plan = samplePlan();
  std::string text = savedPlanText(plan, {true, "/a"}, true, {}, 42, 0xcdf818194e3a8c32, "");
  // U+E0041 lies beyond U+FFFF, so JSON needs a surrogate pair: less 0x10000 it is 0xD0041, whose
  // upper bits 0x340 give db40 and lower ten bits 0x041 give dc41.
  EXPECT_NE(text.find("\\u202e\\udb40\\udc41\\u2028\""), std::string::npos);
  SavedPlan saved = parseSavedPlan(text, "p.json", "");
  // This id has its top bit set, so reading it through a signed 64-bit number would overflow.
  EXPECT_EQ(saved.clusterId, 0xcdf818194e3a8c32u);
  EXPECT_TRUE(saved.owned);
  EXPECT_EQ(saved.prefix, "/a");
  EXPECT_TRUE(saved.prune);
  EXPECT_EQ(saved.revision, 42);
  // The returned plan views into `saved`, which must therefore outlive it.
  Plan back = planOf(saved);
  ASSERT_EQ(back.changes.size(), plan.changes.size());
  for (size_t i = 0; i < plan.changes.size(); ++i) {
    EXPECT_EQ(back.changes[i].kind, plan.changes[i].kind);
    EXPECT_EQ(back.changes[i].key, plan.changes[i].key);
    EXPECT_EQ(back.changes[i].modRevision, plan.changes[i].modRevision);
    // An add was not in the store when the plan was read, so its history is 0 and 0; the change at
    // mod revision 7 must come back with create revision 6 and version 2.
    bool read = plan.changes[i].kind != ChangeKind::Add;
    EXPECT_EQ(saved.changes[i].createRevision, read ? plan.changes[i].modRevision - 1 : 0);
    EXPECT_EQ(saved.changes[i].version, read ? 2 : 0);
    EXPECT_EQ(back.changes[i].old, plan.changes[i].old);
    // A delete or a kept key has no new value to write, so just the old one is compared for those.
    if (plan.changes[i].kind == ChangeKind::Add || plan.changes[i].kind == ChangeKind::Change) {
      EXPECT_EQ(back.changes[i].value, plan.changes[i].value);
    }
  }
  // One add, one change and one delete make three writes; the kept key is not one of them.
  EXPECT_EQ(back.writes(), 3u);
  EXPECT_EQ(back.kept, 1u);
  EXPECT_EQ(back.unchanged, 5u);
  // A run without a prefix and an empty plan.
  SavedPlan empty = parseSavedPlan(savedPlanText(Plan{}, {}, false, {}, 5, 0, ""), "p.json", "");
  EXPECT_FALSE(empty.owned);
  EXPECT_TRUE(empty.redact.empty());
  // The -redact globs, one that is not UTF-8 too.
  std::vector<std::string> globs = {"/**/password", "/a/*_token", "/\xff*"};
  EXPECT_EQ(parseSavedPlan(savedPlanText(Plan{}, {}, false, globs, 5, 0, ""), "p.json", "").redact, globs);
  EXPECT_TRUE(empty.changes.empty());
}

// The ending is checked before the digest, so a cut text is told apart from an altered one. The
// format number comes before both: the format 1 text ends in a differently named field and is
// still reported by its format.
TEST(SavedPlan, AlteredCutOrForeignFilesAreRefused) {
  std::string text = savedPlanText(samplePlan(), {true, "/a"}, true, {}, 42, 1, "");
  std::string altered = text;
  // Swapping one letter for another keeps the length and the JSON valid, so the digest alone can
  // reveal it.
  altered[altered.find("kept value")] = 'K';
  std::string otherFormat = text;
  // Taking 5 bytes off the end removes the quote, brace and line feed and two digits of the
  // digest; taking 1 removes just the line feed, which is required as well.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"altered", altered, "plan f does not match its checksum: it was damaged or cut"},
      {"cut in a change", text.substr(0, text.size() / 2), "plan f has no checksum at its end: it is not a keyloom-sync plan, or it was cut"},
      {"cut in the seal", text.substr(0, text.size() - 5), "plan f has no checksum at its end: it is not a keyloom-sync plan, or it was cut"},
      {"seal without its line feed", text.substr(0, text.size() - 1), "plan f has no checksum at its end: it is not a keyloom-sync plan, or it was cut"},
      {"empty", "", "plan f has no checksum at its end: it is not a keyloom-sync plan, or it was cut"},
      {"a YAML file", "a: 1\n", "plan f has no checksum at its end: it is not a keyloom-sync plan, or it was cut"},
      {"the first format", "{\"keyloom-sync-plan\":1,\"prefix\":null,\"prune\":false,\"revision\":3,\"unchanged\":0,"
       "\"changes\":[\n],\"sha256\":\"" + std::string(64, '0') + "\"}\n",
       "plan f has format 1; this keyloom-sync reads format 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { parseSavedPlan(c.text, "f", ""); }), c.error) << c.name;
}

TEST(SavedPlan, SealedTextOfAnotherShapeIsRefused) {
  // Texts resealed with a correct digest: only savedPlanText's shape is read.
  auto sealed = [](std::string body) {
    // The digest covers every byte before its own field, the comma included, so each body has to
    // end in a comma.
    return body + "\"checksum\":\"" + sha256Hex(body) + "\"}\n";
  };
  // These are 115 bytes, and the offsets in the errors count from 0: after the 3 bytes that close
  // an empty list, the extra field starts at byte 118. Any change to this text shifts the offsets
  // expected below.
  std::string head = "{\"keyloom-sync-plan\":3,\"cluster\":\"1\",\"prefix\":null,\"prune\":false,\"redact\":[],\"revision\":3,\"unchanged\":0,\"changes\":[";
  struct Case {
    std::string body, error;
  } cases[] = {
      {"{\"keyloom-sync-plan\":1,\"prefix\":null,\"prune\":false,\"revision\":3,\"unchanged\":0,\"changes\":[\n],",
       "plan f has format 1; this keyloom-sync reads format 3"},
      {head + "\n{\"kind\":\"add\",\"key\":\"/k\",\"old\":\"x\",\"value\":\"v\",\"modRevision\":0,\"createRevision\":0,"
              "\"version\":0}\n],",
       "not a keyloom-sync plan: a change whose values do not fit its kind at byte 210"},
      // A change read from the store needs all three of its revisions.
      {head + "\n{\"kind\":\"delete\",\"key\":\"/k\",\"old\":\"x\",\"value\":null,\"modRevision\":5,"
              "\"createRevision\":0,\"version\":1}\n],",
       "not a keyloom-sync plan: a change whose values do not fit its kind at byte 214"},
      {head + "\n{\"kind\":\"delete\",\"key\":\"/k\",\"old\":\"x\",\"value\":null,\"modRevision\":5,"
              "\"createRevision\":4,\"version\":0}\n],",
       "not a keyloom-sync plan: a change whose values do not fit its kind at byte 214"},
      // A change without them, as plans made before they were recorded.
      {head + "\n{\"kind\":\"delete\",\"key\":\"/k\",\"old\":\"x\",\"value\":null,\"modRevision\":5}\n],",
       "not a keyloom-sync plan: expected , at byte 182"},
      {head + "\n{\"kind\":\"move\",\"key\":\"/k\",\"old\":null,\"value\":\"v\",\"modRevision\":0,\"createRevision\":0,"
              "\"version\":0}\n],",
       "not a keyloom-sync plan: an unknown kind of change at byte 130"},
      {head + "\n{\"kind\":\"add\",\"key\":{\"base64\":\"L/8\"},\"old\":null,\"value\":\"v\",\"modRevision\":0,"
              "\"createRevision\":0,\"version\":0}\n],",
       "not a keyloom-sync plan: bad base64 at byte 151"},
      {head + "\n],\"extra\":1,", "not a keyloom-sync plan: unexpected text at byte 118"},
      {"{\"keyloom-sync-plan\":2,\"cluster\":\"1\",\"prefix\":null,\"prune\":false,\"revision\":3,\"unchanged\":0,"
       "\"changes\":[\n],",
       "plan f has format 2; this keyloom-sync reads format 3"},
      {head + "\n],", ""},
      {"{\"keyloom-sync-plan\":3,\"cluster\":\"1\",\"prefix\":null,\"prune\":false,\"redact\":[\"a\",null],\"revision\":3,"
       "\"unchanged\":0,\"changes\":[\n],",
       "not a keyloom-sync plan: expected \" at byte 79"},
      {"{\"keyloom-sync-plan\":3,\"cluster\":\"1\",\"prefix\":null,\"prune\":false,\"redact\":\"a\",\"revision\":3,"
       "\"unchanged\":0,\"changes\":[\n],",
       "not a keyloom-sync plan: expected [ at byte 74"},
      {"{\"keyloom-sync-plan\":3,\"cluster\":\"0a\",\"prefix\":null,\"prune\":false,\"redact\":[],\"revision\":3,\"unchanged\":0,"
       "\"changes\":[\n],",
       "not a keyloom-sync plan: a bad cluster id at byte 37"},
  };
  // An empty expected error means the text is read. The case with an empty list of changes is that
  // one, and it shows that the shared head is valid, so the other cases built on it fail for what
  // they add.
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { parseSavedPlan(sealed(c.body), "f", ""); }), c.error) << c.body;
}

TEST(SavedPlan, WrittenWithMode0600AtomicallyOverAnOlderFile) {
  // The process id keeps runs at the same time out of each other's directory, which the count of
  // entries below relies on.
  std::string dir = std::filesystem::temp_directory_path() / ("saved_plan_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string name = dir + "/plan.json";
  {
    FILE* old = std::fopen(name.c_str(), "w");
    std::fputs("old", old);
    std::fclose(old);
    // The older file gets a wider mode on purpose: writing into it in place would leave 0644,
    // while renaming a new file over it brings 0600.
    chmod(name.c_str(), 0644);
  }
  writePlanFile(name, "new plan");
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(name), "new plan");
  // One entry means that the temporary file made beside the target became the target and did not
  // stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  // A directory that does not exist: nothing is left behind, and the error names the file.
  EXPECT_EQ(errorOf([&] { writePlanFile(dir + "/missing/plan.json", "x"); }),
            "write plan " + dir + "/missing/plan.json: no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(SavedPlan, MovedKeysNamesEachWriteWhoseRevisionValueOrHistoryDiffers) {
  SavedPlan saved = parseSavedPlan(savedPlanText(samplePlan(), {true, "/a"}, true, {}, 42, 1, ""), "p", "");
  std::string_view changed("/a/\xff\x00k", 6);
  // Each list is ascending by key, as movedKeys needs; the byte 0xFF sorts after the letters. A
  // different mod revision reads as changed, the same one with another value, create revision or
  // version as rewritten. The kept key, missing in one case and at revision 60 in another, is
  // never reported, since the plan does not write it.
  struct Case {
    std::vector<StoredPair> now;
    std::vector<std::string> moved;
  } cases[] = {
      {{{"/a/gone", "", 9, 8, 2}, {changed, "é old", 7, 6, 2}}, {}},
      // Another value, create revision or version at the revision read: the store was restored from
      // a snapshot and written again.
      {{{"/a/gone", "other", 9, 8, 2}, {changed, "é old", 7, 6, 2}},
       {"/a/gone was rewritten at the revision the plan read"}},
      {{{"/a/gone", "", 9, 9, 1}, {changed, "é old", 7, 6, 2}},
       {"/a/gone was rewritten at the revision the plan read"}},
      {{{"/a/gone", "", 9, 8, 2}, {changed, "é old", 7, 6, 3}},
       {"/a/\\xFF\\x00k was rewritten at the revision the plan read"}},
      {{{"/a/gone", "", 9, 8, 2}, {"/a/new", "", 50, 50, 1}, {changed, "", 8, 6, 3}},
       {"/a/new was created", "/a/\\xFF\\x00k was changed"}},
      {{{"/a/kept", "", 60, 3, 4}}, {"/a/gone was deleted", "/a/\\xFF\\x00k was deleted"}},
  };
  for (const Case& c : cases) EXPECT_EQ(movedKeys(saved, storedPairsOf(c.now)), c.moved);
}

TEST(SavedPlan, SealedUnderAKeyIsReadOnlyUnderThatKey) {
  std::string sealed = savedPlanText(samplePlan(), {true, "/a"}, true, {}, 42, 1, "key-1");
  std::string checked = savedPlanText(samplePlan(), {true, "/a"}, true, {}, 42, 1, "");
  EXPECT_NE(sealed.find("\"seal\":\""), std::string::npos);
  // The key must not be readable in the file it seals.
  EXPECT_EQ(sealed.find("key-1"), std::string::npos);
  EXPECT_EQ(parseSavedPlan(sealed, "f", "key-1").changes.size(), 4u);
  // Altered and sealed again with a checksum's digest: only the key's seal is believed.
  std::string altered = sealed;
  altered[altered.find("kept value")] = 'K';
  size_t seal = altered.rfind("\"seal\":\"");
  // A plain SHA-256 can be computed without the key, so it has the seal's form but cannot equal
  // the HMAC under key-1.
  std::string resealed = altered.substr(0, seal) + "\"seal\":\"" + sha256Hex(altered.substr(0, seal)) + "\"}\n";
  struct Case {
    std::string name, text, key, error;
  } cases[] = {
      {"another key", sealed, "key-2", "plan f does not match its seal: it was altered, or sealed with another key"},
      {"altered", altered, "key-1", "plan f does not match its seal: it was altered, or sealed with another key"},
      {"resealed with a digest", resealed, "key-1",
       "plan f does not match its seal: it was altered, or sealed with another key"},
      {"a checksum while a key is set", checked, "key-1",
       "plan f is not sealed, and KEYLOOM_SYNC_PLAN_KEY is set: only plans sealed with that key are read"},
      {"a seal while no key is set", sealed, "",
       "plan f is sealed with a key: set KEYLOOM_SYNC_PLAN_KEY to the key that sealed it"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { parseSavedPlan(c.text, "f", c.key); }), c.error) << c.name;
}

// The texts carry correct checksums and well-formed changes, so each refusal comes from the rules
// on what a plan may contain.
TEST(SavedPlan, PlansKeyloomSyncCouldNotHaveMadeAreRefused) {
  // /ab begins with the letters of /a but is not below it. The key listed twice has another entry
  // between its two, so comparing neighbours in plan order would miss it.
  struct Case {
    std::string name;
    std::vector<Change> changes;
    OwnedScope scope;
    bool prune;
    std::string error;
  } cases[] = {
      {"a delete outside the scope", {{ChangeKind::Delete, "/b/x", "", "v", 3}}, {true, "/a"}, true,
       "plan f is refused: it deletes /b/x, outside its scope /a"},
      {"a key beside the scope", {{ChangeKind::Delete, "/ab", "", "v", 3}}, {true, "/a"}, true,
       "plan f is refused: it deletes /ab, outside its scope /a"},
      {"a delete without a scope", {{ChangeKind::Delete, "/b/x", "", "v", 3}}, {}, true,
       "plan f is refused: it deletes /b/x, outside no scope (it was made without -prefix)"},
      {"a kept key outside the scope", {{ChangeKind::Keep, "/b/x", "", "v", 3}}, {true, "/a"}, false,
       "plan f is refused: it keeps /b/x, outside its scope /a"},
      {"a delete without -prune", {{ChangeKind::Delete, "/a/x", "", "v", 3}}, {true, "/a"}, false,
       "plan f is refused: it deletes /a/x although it was made without -prune"},
      {"a lock key deleted", {{ChangeKind::Delete, "/a/.keyloom-sync-lock/694d", "", "v", 3}}, {true, "/a"}, true,
       "plan f is refused: it lists /a/.keyloom-sync-lock/694d, a key of keyloom-sync's own, which plans never touch"},
      {"a lock key written", {{ChangeKind::Add, "/b/.keyloom-sync-lock/1", "v", "", 0}}, {}, false,
       "plan f is refused: it lists /b/.keyloom-sync-lock/1, a key of keyloom-sync's own, which plans never touch"},
      {"a key twice",
       {{ChangeKind::Change, "/a/x", "1", "0", 3}, {ChangeKind::Add, "/b", "v", "", 0}, {ChangeKind::Delete, "/a/x", "", "0", 3}},
       {true, "/a"}, true, "plan f is refused: it lists /a/x twice"},
  };
  for (const Case& c : cases) {
    Plan plan;
    plan.changes = withHistories(c.changes);
    std::string text = savedPlanText(plan, c.scope, c.prune, {}, 42, 1, "");
    EXPECT_EQ(errorOf([&] { parseSavedPlan(text, "f", ""); }), c.error) << c.name;
  }
  // The same changes inside the scope, with -prune, are read.
  Plan plan;
  // The scope's root key itself may be deleted, and an add may lie outside the scope: just deletes
  // and kept keys are bound to it.
  plan.changes = withHistories({{ChangeKind::Delete, "/a", "", "v", 3}, {ChangeKind::Keep, "/a/k", "", "v", 4},
                                 {ChangeKind::Add, "/elsewhere", "v", "", 0}});
  EXPECT_EQ(parseSavedPlan(savedPlanText(plan, {true, "/a"}, true, {}, 42, 1, ""), "f", "").changes.size(), 3u);
}

TEST(SavedPlan, HoldsPlannedValuesWhenEveryWriteIsInTheStore) {
  SavedPlan saved = parseSavedPlan(savedPlanText(samplePlan(), {true, "/a"}, true, {}, 42, 1, ""), "p", "");
  std::string_view changed("/a/\xff\x00k", 6), newValue("\x00\xfe", 2);
  // Values decide here, not revisions: the applied case has its keys at revision 50 and a
  // different value under the kept key, and still holds. The deleted key must be absent.
  struct Case {
    std::string name;
    std::vector<StoredPair> now;
    bool holds;
  } cases[] = {
      {"applied", {{"/a/kept", "other", 60}, {"/a/new", kAddedValue, 50}, {changed, newValue, 50}}, true},
      {"as read", {{"/a/gone", "", 9}, {changed, "é old", 7}}, false},
      {"the delete not made", {{"/a/gone", "", 9}, {"/a/new", kAddedValue, 50}, {changed, newValue, 50}},
       false},
      {"another value", {{"/a/new", "other", 50}, {changed, newValue, 50}}, false},
      {"an add missing", {{changed, newValue, 50}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(holdsPlannedValues(saved, storedPairsOf(c.now)), c.holds) << c.name;
}

TEST(SavedPlan, ClusterIdsAsEtcdctlPrintsThem) {
  EXPECT_EQ(clusterIdHex(0xcdf818194e3a8c32), "cdf818194e3a8c32");
  // Leading zeros are dropped, and the parser refuses an id written as 0a; zero itself still needs
  // its one digit.
  EXPECT_EQ(clusterIdHex(0x0a), "a");
  EXPECT_EQ(clusterIdHex(0), "0");
  EXPECT_EQ(clusterIdHex(~0ull), "ffffffffffffffff");
}
