#include "sync_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

WantedState wantedOf(const std::vector<std::pair<std::string, std::string>>& pairs, std::vector<std::string>* values) {
  WantedState wanted;
  values->reserve(pairs.size());
  for (const auto& [key, value] : pairs) wanted.add(key, values->emplace_back(value));
  return wanted;
}

// The plan as lines: "+ key=value", "~ key=old>new", "- key" (deleted), "= key" (kept), each with the
// revision it was read at, then the counts.
std::vector<std::string> describe(const Plan& plan) {
  std::vector<std::string> lines;
  for (const Change& c : plan.changes) {
    std::string k(c.key), v(c.value), o(c.old), rev = "@" + std::to_string(c.modRevision);
    switch (c.kind) {
      case ChangeKind::Add: lines.push_back("+ " + k + "=" + v + rev); break;
      case ChangeKind::Change: lines.push_back("~ " + k + "=" + o + ">" + v + rev); break;
      case ChangeKind::Delete: lines.push_back("- " + k + rev); break;
      case ChangeKind::Keep: lines.push_back("= " + k + rev); break;
    }
  }
  lines.push_back(std::to_string(plan.added) + " " + std::to_string(plan.changed) + " " + std::to_string(plan.deleted) +
                  " " + std::to_string(plan.kept) + " " + std::to_string(plan.unchanged));
  return lines;
}

TEST(SyncPlan, ListsWhatDiffersInWalkOrderThenTheStoresOwnKeys) {
  std::vector<std::string> values;
  // Walk order differs from key order; /b comes twice and takes its last value at its first place.
  WantedState wanted = wantedOf({{"/z", "1"}, {"/b", "old"}, {"/a", "same"}, {"/m", "new"}, {"/b", "2"}}, &values);
  std::vector<StoredPair> stored = {
      {"/a", "same", 5}, {"/b", "x", 6}, {"/c/gone", "g", 7}, {"/cx", "beside", 8}, {"/z", "1", 9}, {"/zz", "o", 3},
  };
  const struct {
    OwnedScope owned;
    bool prune;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, false, {"~ /b=x>2@6", "+ /m=new@0", "1 1 0 0 2"}},
      {{}, true, {"~ /b=x>2@6", "+ /m=new@0", "1 1 0 0 2"}},  // nothing is owned: nothing to prune
      {{true, "/c"}, false, {"~ /b=x>2@6", "+ /m=new@0", "= /c/gone@7", "1 1 0 1 2"}},
      // The scope is a key path: /cx does not lie below /c.
      {{true, "/c"}, true, {"~ /b=x>2@6", "+ /m=new@0", "- /c/gone@7", "1 1 1 0 2"}},
      {{true, "/cx"}, true, {"~ /b=x>2@6", "+ /m=new@0", "- /cx@8", "1 1 1 0 2"}},
      {{true, ""}, true, {"~ /b=x>2@6", "+ /m=new@0", "- /c/gone@7", "- /cx@8", "- /zz@3", "1 1 3 0 2"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, describe(makePlan(wanted, storedPairsOf(stored), c.owned, c.prune))) << c.owned.root << " " << c.prune;
}

TEST(SyncPlan, ScopeIsAKeyPath) {
  EXPECT_EQ("/x", scopeRoot("/x"));
  EXPECT_EQ("/x/", scopeRoot("/x/"));
  EXPECT_EQ("/x/", scopeRoot("/x//"));
  EXPECT_EQ("", scopeRoot("/"));
  EXPECT_EQ("", scopeRoot("//"));
  EXPECT_EQ("", scopeRoot(""));
  const struct {
    std::string_view root, key;
    bool owned;
  } cases[] = {
      {"/x", "/x", true},        {"/x", "/x/", true},          {"/x", "/x/a/b", true},
      {"/x", "/x-staging", false}, {"/x", "/x-staging/a", false}, {"/x", "/xa", false},
      {"/x", "/", false},        {"", "/anything", true},      {"", "no-slash", true},
      // With its trailing slash the scope owns only what lies below it.
      {"/x/", "/x", false},      {"/x/", "/x/", true},         {"/x/", "/x/a/b", true},
      {"/x/", "/x-staging", false}, {"/x/", "/xa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.owned, isOwned({true, c.root}, c.key)) << c.root << " " << c.key;
  EXPECT_FALSE(isOwned({false, ""}, "/a"));
}

TEST(SyncPlan, KeysBelowAnEntryWithoutValueAreKeptNotPruned) {
  std::vector<std::string> values;
  WantedState wanted = wantedOf({{"/s/a", "1"}}, &values);
  wanted.unwritten.push_back({"/s/origins", "f.yml:2", "its value is a sequence"});
  wanted.unwritten.push_back({"/s/mail", "f.yml:3", "its value starts on a later line"});
  std::vector<StoredPair> stored = {{"/s/mail", "m", 2},          {"/s/mailbox", "b", 3}, {"/s/origins/0", "o", 4},
                                    {"/s/origins/1/x", "p", 5}, {"/s/other", "z", 6}};
  Plan plan = makePlan(wanted, storedPairsOf(stored), {true, "/s"}, true);
  EXPECT_EQ((std::vector<std::string>{"+ /s/a=1@0", "= /s/mail@2", "- /s/mailbox@3", "= /s/origins/0@4",
                                      "= /s/origins/1/x@5", "- /s/other@6", "1 0 2 3 0"}),
            describe(plan));
  EXPECT_EQ("f.yml:2", plan.changes[3].heldBy->place);
}

TEST(SyncPlan, FilesMustAgreeOnEachKey) {
  std::vector<std::string> values;
  WantedState wanted;
  wanted.files = {"a.yml", "b.yml"};
  values.reserve(8);
  // One file may give a key twice (the last value counts); another file must give the same value.
  wanted.add("/k", values.emplace_back("1"), 0, 1);
  wanted.add("/k", values.emplace_back("2"), 0, 2);
  wanted.add("/k", values.emplace_back("2"), 1, 5);
  std::vector<StoredPair> none;
  Plan agreed = makePlan(wanted, storedPairsOf(none), {}, false);
  EXPECT_FALSE(agreed.conflict);
  EXPECT_EQ(1u, agreed.added);
  wanted.add("/k", values.emplace_back("3"), 1, 7);
  wanted.add("/j", values.emplace_back("1"), 0, 3);
  wanted.add("/j", values.emplace_back("0"), 1, 9);
  Plan disagreed = makePlan(wanted, storedPairsOf(none), {}, false);
  ASSERT_TRUE(disagreed.conflict);
  EXPECT_TRUE(disagreed.changes.empty());
  // The first key in byte order that the files disagree on: /j, line 3 of a.yml and line 9 of b.yml.
  EXPECT_EQ(wanted.place(size_t{disagreed.conflict->first}), "a.yml:3");
  EXPECT_EQ(wanted.place(size_t{disagreed.conflict->second}), "b.yml:9");
}

TEST(SyncPlan, IsInSyncWhenNothingWouldBeWritten) {
  std::vector<std::string> values;
  WantedState wanted = wantedOf({{"/a", ""}, {"/b", "1"}}, &values);
  std::vector<StoredPair> stored = {{"/a", "", 2}, {"/b", "1", 3}, {"/c", "x", 4}};
  EXPECT_TRUE(makePlan(wanted, storedPairsOf(stored), {true, ""}, false).inSync());  // /c is only kept
  EXPECT_FALSE(makePlan(wanted, storedPairsOf(stored), {true, ""}, true).inSync());
  std::vector<StoredPair> onlyA = {{"/a", "", 2}}, none;
  EXPECT_FALSE(makePlan(wanted, storedPairsOf(onlyA), {}, false).inSync());
  EXPECT_TRUE(makePlan(WantedState{}, storedPairsOf(none), {}, false).inSync());
}

TEST(SyncPlan, PlanOfChangesCountsEachKindAndKeepsTheirOrder) {
  std::vector<Change> changes = {{ChangeKind::Delete, "/d", "", "x", 5}, {ChangeKind::Add, "/a", "1", "", 0},
                                 {ChangeKind::Keep, "/k", "", "y", 6},   {ChangeKind::Change, "/c", "2", "1", 7},
                                 {ChangeKind::Add, "/b", "3", "", 0}};
  EXPECT_EQ(describe(planOf(changes)), (std::vector<std::string>{"- /d@5", "+ /a=1@0", "= /k@6", "~ /c=1>2@7",
                                                                 "+ /b=3@0", "2 1 1 1 0"}));
  EXPECT_EQ(describe(planOf({})), (std::vector<std::string>{"0 0 0 0 0"}));
}

TEST(SyncPlan, ComparesKeysAsBytes) {
  std::vector<std::string> values;
  WantedState wanted = wantedOf({{"/\xff", "1"}, {"/a", "1"}}, &values);
  std::vector<StoredPair> stored = {{"/a", "1", 2}, {"/\xff", "1", 3}};  // the store's order: 0xFF last
  EXPECT_EQ((std::vector<std::string>{"0 0 0 0 2"}), describe(makePlan(wanted, storedPairsOf(stored), {}, false)));
}

std::vector<std::string> rangesOf(const std::vector<std::string>& keys, OwnedScope owned, size_t maxPaths = 32) {
  std::vector<std::string> values;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& key : keys) pairs.push_back({key, "v"});
  WantedState wanted = wantedOf(pairs, &values);
  std::vector<std::string> out;
  for (const KeyRange& r : rangesToRead(wanted, owned, maxPaths)) out.push_back("[" + r.begin + "," + r.end + ")");
  return out;
}

TEST(SyncPlan, ReadsOneRangePerTopLevelPathAndThePrefix) {
  const std::string zero(1, '\0');
  EXPECT_EQ((std::vector<std::string>{"[/a/,/a0)", "[/b,/b" + zero + ")", "[/b/,/b0)"}),
            rangesOf({"/b/x/y", "/a/1", "/a/2", "/b"}, {}));
  // A key holding "/" in its first segment counts by its bytes.
  EXPECT_EQ((std::vector<std::string>{"[/,/" + zero + ")", "[//,/0)"}), rangesOf({"/", "//x"}, {}));
  // The owned scope is read too, its root key and what lies below it, and overlapping ranges become one.
  EXPECT_EQ((std::vector<std::string>{"[/a/,/a0)", "[/svc,/svc" + zero + ")", "[/svc/,/svc0)"}),
            rangesOf({"/a/1"}, {true, "/svc"}));
  EXPECT_EQ((std::vector<std::string>{"[/a/,/a0)"}), rangesOf({"/a/1"}, {true, "/a/b"}));
  EXPECT_EQ((std::vector<std::string>{"[/a,/a" + zero + ")", "[/a/,/a0)"}), rangesOf({"/a/1"}, {true, "/a"}));
  EXPECT_EQ((std::vector<std::string>{"[,)"}), rangesOf({"/a/1"}, {true, ""}));
  // A root with its trailing slash: only what lies below it, never the key without the slash.
  EXPECT_EQ((std::vector<std::string>{"[/app/,/app0)"}), rangesOf({"/app/1"}, {true, "/app/"}));
  EXPECT_EQ((std::vector<std::string>{"[/a/,/a0)", "[/svc/x/,/svc/x0)"}), rangesOf({"/a/1"}, {true, "/svc/x/"}));
  EXPECT_EQ((std::vector<std::string>{"[/a/,/a0)", "[\xff\xff,\xff\xff" + zero + ")", "[\xff\xff/,\xff\xff" "0)"}),
            rangesOf({"/a/1"}, {true, "\xff\xff"}));
  // Many top-level paths: one range spans them.
  EXPECT_EQ((std::vector<std::string>{"[/a,/c" + zero + ")"}), rangesOf({"/c", "/a", "/b"}, {}, 2));
  EXPECT_EQ((std::vector<std::string>{}), rangesOf({}, {}));
}

// The watched ranges of the keys in `keys`, as "[begin,end)".
std::vector<std::string> watchedOf(const std::vector<std::string>& keys, OwnedScope owned, size_t maxRanges = 64) {
  std::vector<std::string> values;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& key : keys) pairs.push_back({key, "v"});
  WantedState wanted = wantedOf(pairs, &values);
  std::vector<std::string> out;
  for (const KeyRange& r : rangesToWatch(wanted, owned, maxRanges)) out.push_back("[" + r.begin + "," + r.end + ")");
  return out;
}

TEST(SyncPlan, WatchesTheScopeAndTheFilesKeysNotTheirTopLevelPaths) {
  const std::string zero(1, '\0');
  // Each key alone, once, and nothing of the scope twice.
  EXPECT_EQ((std::vector<std::string>{"[/a/1,/a/1" + zero + ")", "[/a/2,/a/2" + zero + ")", "[/svc,/svc" + zero + ")",
                                      "[/svc/,/svc0)"}),
            watchedOf({"/a/2", "/a/1", "/svc/x", "/a/2"}, {true, "/svc"}));
  // Too many keys: cut where neighbours share the least, so that each range stays narrow.
  EXPECT_EQ((std::vector<std::string>{"[/a/x/1,/a/y/1" + zero + ")", "[/b/1,/b/2" + zero + ")"}),
            watchedOf({"/a/x/1", "/a/x/2", "/a/y/1", "/b/1", "/b/2"}, {}, 2));
  EXPECT_EQ((std::vector<std::string>{"[/a,/c" + zero + ")"}), watchedOf({"/a", "/b", "/c"}, {}, 1));
  EXPECT_EQ((std::vector<std::string>{"[,)"}), watchedOf({"/a/1"}, {true, ""}));
  EXPECT_EQ((std::vector<std::string>{}), watchedOf({}, {}));
}

TEST(SyncPlan, WatchesManyKeysInBoundedRangesThatCoverEachKey) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("/t" + std::to_string(i % 7) + "/k" + std::to_string(i));
  std::vector<std::string> values;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& key : keys) pairs.push_back({key, "v"});
  WantedState wanted = wantedOf(pairs, &values);
  std::vector<KeyRange> ranges = rangesToWatch(wanted, {}, 16);
  EXPECT_LE(ranges.size(), 16u);
  for (const std::string& key : keys)
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const KeyRange& r) { return r.begin <= key && key < r.end; }))
        << key;
}

}  // namespace
