/*
 * Tests the election's helpers on plain strings and then a real handover between two watchers. The
 * handover needs a live store and is skipped without one. Both watchers live in this process and
 * share one directory, so the order of the campaign calls decides which key is older.
 */
#include "election.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "test_store.h"

namespace {

std::string uniquePath(const std::string& name) { return uniqueTestPath("election_test", name); }

TEST(Election, DirectoriesAreTheScopesOrEachTopLevelPaths) {
  EXPECT_EQ((std::vector<std::string>{"/svc/app/.keyloom-sync-watch/"}), watcherDirectories(true, "/svc/app", {"/a"}));
  // An empty scope root puts the directory directly under "/".
  EXPECT_EQ((std::vector<std::string>{"/.keyloom-sync-watch/"}), watcherDirectories(true, "", {}));
  // The repeated "/b" yields one directory, and the result is sorted although the input is not.
  EXPECT_EQ((std::vector<std::string>{"/a/.keyloom-sync-watch/", "/b/.keyloom-sync-watch/"}),
            watcherDirectories(false, "", {"/b", "/a", "/b"}));
  EXPECT_EQ((std::vector<std::string>{}), watcherDirectories(false, "", {}));
}

TEST(Election, WatcherKeysLieInTheDirectories) {
  std::vector<std::string> dirs = {"/a/.keyloom-sync-watch/"};
  EXPECT_TRUE(isWatcherKeyIn(dirs, "/a/.keyloom-sync-watch/694d7c1b"));
  EXPECT_FALSE(isWatcherKeyIn(dirs, "/a/.keyloom-sync-watch/"));
  EXPECT_FALSE(isWatcherKeyIn(dirs, "/b/.keyloom-sync-watch/694d7c1b"));
}

TEST(Election, WatcherIsHostPidAndAbsoluteFiles) {
  std::string me = thisWatcher({"/etc/a.yml", "b.yml"});
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory is escaped before it goes into the pattern, because a dot or a plus in
  // its name would otherwise act as an operator.
  EXPECT_TRUE(std::regex_match(me, std::regex("host \\S+ \\(pid " + std::to_string(getpid()) + ", files /etc/a.yml, " +
                                               std::regex_replace(std::string(cwd), std::regex("[.^$|()\\[\\]{}*+?\\\\]"),
                                                                  "\\$&") +
                                               "/b.yml\\)")))
      << me;
  // The line feed in the stored value comes out as a question mark, so the note stays on one line.
  EXPECT_EQ(watcherNote("host h (pid 1, files /a.yml)\n"),
            "note: keyloom-sync -watch on host h (pid 1, files /a.yml)? keeps this scope and will restore what differs "
            "from its files");
}

TEST(Election, TheOldestLeadsAndTheNextTakesOverWhenItResigns) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  // A path of its own keeps keys from other tests out of the listing, where an older one would
  // take the lead.
  std::vector<std::string> dirs = {uniquePath("takeover") + "/.keyloom-sync-watch/"};
  Election first{dirs, "first"}, second{dirs, "second"};
  campaign(store, &first, deadlineAfter(3 * kSecond));
  campaign(store, &second, deadlineAfter(3 * kSecond));
  EXPECT_EQ(first.role, WatchRole::Active);
  EXPECT_EQ(second.role, WatchRole::Standby);
  EXPECT_EQ(second.leader, "first");
  EXPECT_TRUE(stillActive(first, false));
  // A deleted key ends the active part at once, even though role and lease still look fine.
  EXPECT_FALSE(stillActive(first, true));
  EXPECT_TRUE(isOwnWatcherKey(first, first.keys.front()));
  EXPECT_FALSE(advanceElection(store, &second, deadlineAfter(3 * kSecond)));  // nothing moved yet
  resign(store, &first, deadlineAfter(3 * kSecond));
  // Waits up to five seconds for the deletion of the first watcher's key to reach the second one's
  // watch. Without the wait, advanceElection might find no update yet and return false.
  pollfd ready{watchDescriptor(second.ahead), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  EXPECT_TRUE(advanceElection(store, &second, deadlineAfter(3 * kSecond)));
  EXPECT_EQ(second.role, WatchRole::Active);
  // resign had set the shared role to None; the second watcher's takeover sets it to Active again.
  EXPECT_EQ(watchRole(), WatchRole::Active);
  resign(store, &second, deadlineAfter(3 * kSecond));
  EXPECT_EQ(watchRole(), WatchRole::None);
}

}  // namespace
