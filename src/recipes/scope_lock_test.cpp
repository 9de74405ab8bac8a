/*
 * Tests how lock keys and directories are named and how takers of the lock queue for it. The first
 * tests call pure functions; the later ones talk to a real store and are skipped when testEndpoint
 * gives none. Those take a lock, let another taker wait behind it, then check what the waiter was
 * told or which keys remain.
 */
#include "scope_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "test_store.h"

namespace {

std::string uniquePath(const std::string& name) { return uniqueTestPath("scope_lock_test", name); }

// Records nothing: for takers that are not expected to wait.
void noWait(const std::string&, const std::string&) {}

}  // namespace

// The segment must begin right after a slash and end at the next slash or at the key's end. So
// "/p/.keyloom-sync-lockx/1" fails on the "x", and ".keyloom-sync-lock/1" fails because no slash
// comes before the segment.
TEST(ScopeLock, LockKeysHaveTheLockSegmentAfterASlash) {
  struct Case {
    std::string key;
    bool lock;
  } cases[] = {
      {"/p/.keyloom-sync-lock/694d7c1b", true},  {"/.keyloom-sync-lock/1", true},
      {"/p/.keyloom-sync-lock", true},           {"a/.keyloom-sync-lock/x/y", true},
      {"/p/.keyloom-sync-lockx/1", false},       {"/p/x.keyloom-sync-lock/1", false},
      {".keyloom-sync-lock/1", false},           {"/p/keyloom-sync-lock/1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLockKey(c.key), c.lock) << c.key;
}

TEST(ScopeLock, ReservedKeysAreLockAndWatcherKeys) {
  struct Case {
    std::string key;
    bool reserved;
  } cases[] = {
      {"/p/.keyloom-sync-lock/694d7c1b", true}, {"/p/.keyloom-sync-watch/694d7c1b", true},
      {"/.keyloom-sync-watch/1", true},         {"/p/.keyloom-sync-watchx/1", false},
      {"/p/keyloom-sync-watch/1", false},       {"/p/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isReservedKey(c.key), c.reserved) << c.key;
}

// A lock path overrides the other sources, so "/a" and "/p" add nothing in the first case.
// topLevelPath looks for a slash from index 1 on: "/p/" gives "/p" and "p/q" gives "p". "/svc/app"
// and "/svc" collapse into one directory.
TEST(ScopeLock, DirectoriesAreLockOrTheTopLevelPathsOfFilesAndScope) {
  struct Case {
    std::string lockPath;
    bool owned;
    std::string prefix;
    std::vector<std::string_view> paths;
    std::vector<std::string> directories;
  } cases[] = {
      {"/locks/app", true, "/p", {"/a"}, {"/locks/app/.keyloom-sync-lock/"}},
      {"", true, "/services/config", {"/a", "/b"},
       {"/a/.keyloom-sync-lock/", "/b/.keyloom-sync-lock/", "/services/.keyloom-sync-lock/"}},
      {"", true, "/svc/app", {"/svc"}, {"/svc/.keyloom-sync-lock/"}},
      {"", true, "/p/", {}, {"/p/.keyloom-sync-lock/"}},
      {"", true, "/p", {}, {"/p/.keyloom-sync-lock/"}},
      {"", true, "", {"/a"}, {"/a/.keyloom-sync-lock/"}},
      {"", true, "p/q", {}, {"p/.keyloom-sync-lock/"}},
      {"", false, "", {"/b", "/a", "/b"}, {"/a/.keyloom-sync-lock/", "/b/.keyloom-sync-lock/"}},
      {"", false, "", {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lockDirectories(c.lockPath, c.owned, c.prefix, c.paths), c.directories) << c.lockPath << c.prefix;
  EXPECT_EQ(topLevelPath("/a/b/c"), "/a");
  EXPECT_EQ(topLevelPath("/a"), "/a");
}

// The time is formatted in UTC, so the expected text holds in any time zone.
TEST(ScopeLock, HolderIsHostPidAndRfc3339Time) {
  EXPECT_EQ(holderDescription("build-7", 4242, 1714557600), "host build-7, pid 4242, since 2024-05-01T10:00:00Z");
}

TEST(ScopeLock, SecondTakerWaitsForTheReleaseThenHoldsIt) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store first = connectStore(testEndpoint()), second = connectStore(testEndpoint());
  std::string dir = lockDirectory(uniquePath("wait"));
  // A wait of 0 still takes a free lock, because takeLock checks its standing before it looks at
  // the time limit.
  HeldLock held = takeLock(first, {{dir}, "first", kLockTtl, 0, 3 * kSecond}, noWait);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    releaseLock(first, &held, 3 * kSecond);
  });
  std::string seen;
  HeldLock next = takeLock(second, {{dir}, "second", kLockTtl, 10 * kSecond, 3 * kSecond},
                           [&](const std::string& directory, const std::string& holder) { seen = directory + " " + holder; });
  // The releaser uses `held` by reference, so it must finish before the test leaves this scope.
  releaser.join();
  EXPECT_EQ(seen, dir + " first");
  // In nanoseconds: 400 ms rather than 500, since the releaser's sleep may begin before the second
  // taker's clock does.
  EXPECT_GE(next.waited, 400'000'000);
  EXPECT_LT(next.waited, 5 * kSecond);
  releaseLock(second, &next, 3 * kSecond);
}

TEST(ScopeLock, TimeoutNamesTheHolderAndLeavesNoKey) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  std::string dir = lockDirectory(uniquePath("timeout"));
  HeldLock held = takeLock(store, {{dir}, "host h, pid 1, since 2024-05-01T10:00:00Z", kLockTtl, 0, 3 * kSecond}, noWait);
  // The exception destroys the waiter's HeldLock and with it the lease, so the listing below
  // should show the first holder's key alone.
  EXPECT_EQ(errorOf([&] { takeLock(store, {{dir}, "other", kLockTtl, kSecond / 5, 3 * kSecond}, noWait); }),
            "the lock " + dir + " is held by host h, pid 1, since 2024-05-01T10:00:00Z; gave up after waiting 200ms "
            "(-lock-timeout); nothing was written");
  PutAndListResult listing = storePutAndList(store, {}, 0, {dir}, deadlineAfter(3 * kSecond));
  ASSERT_EQ(listing.listed[0].size(), 1u);
  EXPECT_EQ(listing.listed[0][0].key, held.keys[0]);
  releaseLock(store, &held, 3 * kSecond);
  EXPECT_TRUE(storePutAndList(store, {}, 0, {dir}, deadlineAfter(3 * kSecond)).listed[0].empty());
}

TEST(ScopeLock, TakersOfOverlappingDirectorySetsQueueInOneOrder) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  // One taker holds {a, b}; a taker of {b, c} and one of {a, c} both wait; neither deadlocks.
  Store store = connectStore(testEndpoint());
  std::string base = uniquePath("overlap");
  std::string a = lockDirectory(base + "/a"), b = lockDirectory(base + "/b"), c = lockDirectory(base + "/c");
  // "two" waits behind this lock in b and "three" in a, while the two compete in c. Each taker
  // puts its keys in one transaction, so whichever came first is ahead wherever both have keys,
  // and no circle of waits can form.
  HeldLock held = takeLock(store, {{a, b}, "one", kLockTtl, 0, 3 * kSecond}, noWait);
  HeldLock two, three;
  std::thread second([&] {
    Store s = connectStore(testEndpoint());
    two = takeLock(s, {{b, c}, "two", kLockTtl, 10 * kSecond, 3 * kSecond}, noWait);
    releaseLock(s, &two, 3 * kSecond);
  });
  std::thread third([&] {
    Store s = connectStore(testEndpoint());
    three = takeLock(s, {{a, c}, "three", kLockTtl, 10 * kSecond, 3 * kSecond}, noWait);
    releaseLock(s, &three, 3 * kSecond);
  });
  // Gives both threads time to queue before the lock is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  releaseLock(store, &held, 3 * kSecond);
  second.join();
  third.join();
  EXPECT_TRUE(storePutAndList(store, {}, 0, {a, b, c}, deadlineAfter(3 * kSecond)).listed[2].empty());
}
