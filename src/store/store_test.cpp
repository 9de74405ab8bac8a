/*
 * Checks the store client from outside, through the calls a program makes: puts, ranges whole or
 * in pages, watches, leases and transactions that put and list. Tests that need a live etcd skip
 * themselves when testEndpoint() gives null; the rest use endpoints that cannot answer, or compute
 * sizes alone. The live tests share one store, so they work under prefixes from uniquePrefix and
 * compare revisions by order instead of by fixed numbers. The helpers turn range results and watch
 * updates into plain pairs and text lines, so that one comparison covers content and order
 * together. Watch tests create the watch, make changes and then drain it with updatesUntil; lease
 * tests set real waiting times against the time to live.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_store.h"

namespace {

// The closing slash keeps a range over the prefix from taking the keys of another name that merely
// begins with this one.
std::string uniquePrefix(const std::string& name) { return uniqueTestPath("store_test", name) + "/"; }

// The pairs of a range result, copied out.
std::vector<std::pair<std::string, std::string>> pairsOf(const RangeResult& range) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The views are copied into strings here, so the pairs stay valid when the range is a temporary,
  // as in pairsOf(storeRange(...)). Building them from views also keeps NUL bytes inside a value.
  forEachPair(range, [&](std::string_view key, std::string_view value) { pairs.emplace_back(key, value); });
  return pairs;
}

// Every update the watch hands over until `want` events came, the watch ended, or 5 s passed.
std::vector<WatchUpdate> updatesUntil(const Watch& watch, size_t want) {
  // The count is of events, not updates: one update may carry several, so more than `want` can
  // come back, and an update without events adds nothing to the count.
  std::vector<WatchUpdate> all;
  size_t events = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (events < want && std::chrono::steady_clock::now() < until) {
    pollfd ready{watchDescriptor(watch), POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to its 5 s limit. A slice that times out
    // and a poll that fails are treated alike: try again. A missing event thus gives a short list
    // for the caller's comparison, not a hanging test.
    if (poll(&ready, 1, 100) <= 0) continue;
    for (WatchUpdate& update : takeWatchUpdates(watch)) {
      // The events are counted and the flag is read before the move below, after which the
      // update's contents can no longer be relied on.
      events += update.events.size();
      bool ended = update.ended;
      all.push_back(std::move(update));
      // The ending update is already in the list, so the caller can read its error; whatever
      // follows it in the same batch is dropped.
      if (ended) return all;
    }
  }
  return all;
}

// The events of the updates, one line each: "put KEY=VALUE" or "delete KEY".
std::vector<std::string> eventLines(const std::vector<WatchUpdate>& updates) {
  std::vector<std::string> lines;
  // Lines keep the order of the updates and of the events within them, so comparing the lists also
  // checks the order of delivery.
  for (const WatchUpdate& update : updates)
    for (const WatchEvent& e : update.events) lines.push_back(e.deleted ? "delete " + e.key : "put " + e.key + "=" + e.value);
  return lines;
}

// True when the key exists in the store.
bool present(const Store& store, const std::string& key) {
  // The range from key to key + NUL holds exactly one possible key, since no byte string sorts
  // between the two. A longer key such as key + "x" lies beyond its end.
  return !pairsOf(storeRangeAt(store, key, key + '\0', 0, deadlineAfter(3 * kSecond), nullptr)).empty();
}

// The revision a put of the key makes.
int64_t putRevision(const Store& store, const std::string& key, const std::string& value) {
  // The revision is read back with a second request, so it is this put's own only while nobody
  // else writes the key in between. at(0) throws if the key is missing, where plain indexing would
  // read past the end.
  storePut(store, key, value, deadlineAfter(3 * kSecond));
  std::vector<int64_t> revisions;
  storeRangeAt(store, key, key + '\0', 0, deadlineAfter(3 * kSecond), &revisions);
  return revisions.at(0);
}

}  // namespace

TEST(Store, PutThenRangeReturnsPairsAscendingByKey) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  std::string p = uniquePrefix("ascending");
  // The keys are written as b, a, ab, so an answer in writing order would not pass for one in key
  // order.
  storePut(store, p + "b", "2", deadlineAfter(3 * kSecond));
  // The explicit length of 9 keeps the leading NUL: taken as a C string, this literal would be
  // empty.
  storePut(store, p + "a", std::string("\0\xff binary", 9), deadlineAfter(3 * kSecond));
  storePut(store, p + "ab", "", deadlineAfter(3 * kSecond));
  // The slash is replaced by an x, so this key shares all of the prefix but its last byte and must
  // stay out of the result.
  storePut(store, p.substr(0, p.size() - 1) + "x", "outside", deadlineAfter(3 * kSecond));

  auto got = pairsOf(storeRange(store, p, deadlineAfter(3 * kSecond)));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, p + "a");
  EXPECT_EQ(got[0].second, std::string("\0\xff binary", 9));
  EXPECT_EQ(got[1].first, p + "ab");
  EXPECT_EQ(got[1].second, "");
  EXPECT_EQ(got[2].first, p + "b");
  EXPECT_EQ(got[2].second, "2");
}

TEST(Store, PrefixEndingIn0xFFSelectsByBytes) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  // 0xFF has no next byte value, so the end of this range cannot come from raising the last byte.
  // The first key past the prefix "k\xff" is "l": the 0xFF dropped and the k raised.
  std::string p = uniquePrefix("ff") + "k\xff";
  storePut(store, p, "1", deadlineAfter(3 * kSecond));
  storePut(store, p + "\xff\x01", "2", deadlineAfter(3 * kSecond));
  // With 0xFE as its last byte this key sorts just below the prefix, so it tests the lower end of
  // the range.
  storePut(store, p.substr(0, p.size() - 1) + "\xfe", "no", deadlineAfter(3 * kSecond));
  auto got = pairsOf(storeRange(store, p, deadlineAfter(3 * kSecond)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, "1");
  EXPECT_EQ(got[1].second, "2");
}

TEST(Store, RangeResultHasNoSizeLimit) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  // Larger than gRPC's default 4 MiB receive limit.
  Store store = connectStore(testEndpoint());
  std::string p = uniquePrefix("large");
  std::string value(1024 * 1024, 'v');
  // Six values of 1 MiB make an answer of over 6 MiB, while each single put stays below the
  // client's own limit of 2097152 bytes for sending.
  for (int i = 0; i < 6; ++i) storePut(store, p + std::to_string(i), value, deadlineAfter(3 * kSecond));
  auto got = pairsOf(storeRange(store, p, deadlineAfter(10 * kSecond)));
  ASSERT_EQ(got.size(), 6u);
  for (const auto& kv : got) EXPECT_EQ(kv.second, value);
}

TEST(Store, DeadEndpointDoesNotStallReadyOne) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  // 127.0.0.1:1 refuses connections; "-file" cannot be parsed. Neither may hold up the live endpoint.
  Store store = connectStore(std::string("127.0.0.1:1,-file,") + testEndpoint());
  std::string p = uniquePrefix("dead");
  // Each put has 2 s of its own, so time lost waiting on a dead endpoint shows up as a put failing
  // at its deadline.
  for (int i = 0; i < 5; ++i) storePut(store, p + std::to_string(i), "v", deadlineAfter(2 * kSecond));
  EXPECT_EQ(pairsOf(storeRange(store, p, deadlineAfter(2 * kSecond))).size(), 5u);
}

TEST(Store, OversizedRequestIsRefusedBeforeSending) {
  // No store is needed: the size is checked before any connection is used.
  // The request is the key field (4 bytes) and the value field (1 + 4 + 2097152 bytes).
  Store store = connectStore("127.0.0.1:1");
  // 2097152 is 2 to the 21st, the smallest length that needs four bytes at seven bits each; one
  // less would fit in three. The request is thus 4 + 1 + 4 = 9 bytes over the limit, which gives
  // the 2097161 in the text.
  std::string value(2 * 1024 * 1024, 'x');
  EXPECT_EQ(errorOf([&] { storePut(store, "/k", value, deadlineAfter(kSecond)); }),
            "rpc error: code = ResourceExhausted desc = trying to send message larger than max (2097161 vs. 2097152)");
}

TEST(Store, AClientOutlivesEveryHandleToIt) {
  // gRPC's teardown (the channels' destruction, then grpc_shutdown) can take minutes when memory is
  // short: a client whose channels are open is never destroyed, the process ends around it.
  Store store = connectStore("127.0.0.1:1");
  EXPECT_EQ(errorOf([&] { storePut(store, "/k", "v", deadlineAfter(kSecond / 10)); }), "context deadline exceeded");
  // A weak pointer does not keep the client alive, so after the reset it tells whether anything
  // besides the handle still owns it.
  std::weak_ptr<StoreClient> watched = store;
  store.reset();
  EXPECT_FALSE(watched.expired());
}

TEST(Store, UnreachableStoreFailsAtTheDeadline) {
  // Endpoints that never answer: refusing connections, unparseable, empty, a missing socket. A
  // positive timeout is waited out, and not much longer; a zero or negative one has passed already,
  // so the request fails at once, without waiting for a connection (the dial timeout is 5 s).
  const std::string unreachable[] = {"127.0.0.1:1", "-file", "", "a=b,unix:///nonexistent/socket"};
  const Duration timeouts[] = {0, -kSecond, kSecond / 5};
  for (Duration timeout : timeouts) {
    for (const std::string& endpoints : unreachable) {
      Store store = connectStore(endpoints);
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(errorOf([&] { storePut(store, "/k", "v", deadlineAfter(timeout)); }), "context deadline exceeded");
      // Dividing by one nanosecond turns the clock's own unit into a plain count of nanoseconds,
      // which is what Duration holds.
      Duration waited = (std::chrono::steady_clock::now() - start) / std::chrono::nanoseconds(1);
      std::string context = "\"" + endpoints + "\" with timeout " + std::to_string(timeout) + " ns";
      // For 200 ms the put must take at least 200 ms and less than 1.2 s. A deadline that has
      // passed gets 300 ms, far below the 5 s dial timeout, so waiting for a connection would fail
      // the test.
      if (timeout > 0) {
        EXPECT_GE(waited, timeout) << context;
        EXPECT_LT(waited, timeout + kSecond) << context;
      } else {
        EXPECT_LT(waited, kSecond * 3 / 10) << context;
      }
    }
  }
}

TEST(Store, ADeadlineNamingItsRequestSaysSo) {
  // keyloom's requests name none and keep the deadline's text; keyloom-sync's name theirs.
  Store store = connectStore("127.0.0.1:1");
  EXPECT_EQ(errorOf([&] { storePut(store, "/k", "v", deadlineAfter(kSecond / 10, "the transaction writing /k")); }),
            "context deadline exceeded (the transaction writing /k; -timeout bounds each request)");
  // The paged read takes a time for each request, not one deadline for the whole read, so its
  // error also says which page ran out. The end "/a0" closes the range after the keys beginning
  // with "/a/", as 0 is the byte after the slash.
  EXPECT_EQ(errorOf([&] { storeRangePaged(store, "/a/", "/a0", 0, kSecond / 10, nullptr, "the keys under /a/"); }),
            "context deadline exceeded (reading page 1 of the keys under /a/; -timeout bounds each request)");
}

TEST(Store, APagedReadHoldsWhatOneRequestReads) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  std::string p = uniquePrefix("paged");
  // The numbers are not padded, so the keys sort as text: 0, 1, 10, 11 and so on. Key 0 still
  // comes first, which the check of the histories relies on.
  for (int i = 0; i < 50; ++i) storePut(store, p + std::to_string(i), std::string(i * 100, 'v'), deadlineAfter(3 * kSecond));
  for (int i = 0; i < 2; ++i) storePut(store, p + "0", "", deadlineAfter(3 * kSecond));  // its version is 3
  std::vector<int64_t> oneRevisions, pagedRevisions;
  std::vector<KeyHistory> histories;
  RangeResult one = storeRangeAt(store, p, prefixRangeEnd(p), 0, deadlineAfter(3 * kSecond), &oneRevisions);
  // Reading at the revision of the first read makes both see the same state, even if something is
  // written between them.
  RangeResult paged =
      storeRangePaged(store, p, prefixRangeEnd(p), one.revision, 3 * kSecond, &pagedRevisions, "p", {}, &histories);
  EXPECT_EQ(pairsOf(paged), pairsOf(one));
  EXPECT_EQ(pagedRevisions, oneRevisions);
  // Each pair's create revision and version: the first key was written three times, the others once.
  ASSERT_EQ(histories.size(), oneRevisions.size());
  // A key written once was created by its last change, so its two revisions are equal. Key 0, at
  // index 0, was created by the first of its three puts, so its create revision is lower than that
  // of its last change.
  for (size_t i = 0; i < histories.size(); ++i) {
    EXPECT_EQ(histories[i].version, i == 0 ? 3 : 1);
    if (i == 0)
      EXPECT_LT(histories[i].createRevision, oneRevisions[i]);
    else
      EXPECT_EQ(histories[i].createRevision, oneRevisions[i]);
  }
  EXPECT_EQ(paged.revision, one.revision);
  EXPECT_EQ(paged.clusterId, one.clusterId);
  EXPECT_EQ(paged.compactedFrom, 0);
}

TEST(Store, APagedReadEndingItsRequestsAtASampleHoldsWhatOneRequestReads) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  // Values of 10 KB: pages of about 400 keys after a first one of 1,024. The sample claims one key
  // in three, so that a part between two of its keys takes pages of its own as well.
  Store store = connectStore(testEndpoint());
  std::string p = uniquePrefix("sampled");
  RangeSample sample{{}, 1};
  for (int i = 0; i < 1500; ++i) {
    char key[16];
    // Five padded digits make text order the same as number order, so the sample's keys, 0, 3, 6
    // up to 1497, are collected in ascending order.
    std::snprintf(key, sizeof key, "%05d", i);
    // The letter changes from key to key, so a value paired with a neighbouring key would show in
    // the comparison.
    storePut(store, p + key, std::string(10'000, static_cast<char>('a' + i % 26)), deadlineAfter(3 * kSecond));
    if (i % 3 == 0) sample.keys.push_back(p + key);
  }
  std::vector<int64_t> oneRevisions, pagedRevisions;
  RangeResult one = storeRangeAt(store, p, prefixRangeEnd(p), 0, deadlineAfter(10 * kSecond), &oneRevisions);
  // No revision is fixed here, unlike in the test before: the two reads agree because nothing
  // writes under this prefix between them.
  RangeResult paged =
      storeRangePaged(store, p, prefixRangeEnd(p), 0, 10 * kSecond, &pagedRevisions, "p", sample);
  EXPECT_EQ(pairsOf(paged), pairsOf(one));
  EXPECT_EQ(pagedRevisions, oneRevisions);
}

TEST(Store, StoreRejectionKeepsTheStoresText) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  // Below the client's limit but above etcd's default request limit of 1.5 MiB.
  Store store = connectStore(testEndpoint());
  // 1800 KiB is 1843200 bytes, between etcd's 1572864 and the client's 2097152, so the refusal has
  // to come from the store and its text must arrive without an added "rpc error" part.
  std::string value(1800 * 1024, 'x');
  EXPECT_EQ(errorOf([&] { storePut(store, uniquePrefix("large"), value, deadlineAfter(3 * kSecond)); }),
            "etcdserver: request is too large");
}

TEST(StoreWatch, ReportsPutsAndDeletesInRangeFromTheStartRevision) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  std::string p = uniquePrefix("watch");
  // A change before the watch starts is reported when the start revision is before it.
  int64_t start = putRevision(store, p + "dir/a", "1");
  // The second range holds the single key "one": its end, "one" with a NUL added, sorts before
  // "onex", so the put of "onex" below must not be reported.
  Watch watch = storeWatch(store, {{p + "dir/", prefixRangeEnd(p + "dir/")}, {p + "one", p + "one" + '\0'}}, start,
                           deadlineAfter(3 * kSecond));
  storePut(store, p + "dir/b", std::string("\xff\0", 2), deadlineAfter(3 * kSecond));
  storePut(store, p + "onex", "not watched", deadlineAfter(3 * kSecond));
  storePut(store, p + "one", "2", deadlineAfter(3 * kSecond));
  // A transaction with no puts and no listings changes nothing, so it must not add an event to the
  // five expected.
  storePutAndList(store, {}, 0, {}, deadlineAfter(3 * kSecond));
  // The lease renews itself in the background, so the deletion of dir/c comes from the revocation
  // and not from the 2 s running out.
  Lease lease = storeGrantLease(store, 2 * kSecond, deadlineAfter(3 * kSecond));
  storePutAndList(store, {{p + "dir/c", "leased"}}, leaseId(lease), {}, deadlineAfter(3 * kSecond));
  storeRevokeLease(store, lease, deadlineAfter(3 * kSecond));  // deletes dir/c

  // The five events are the puts of dir/a, dir/b, one and dir/c, and the deletion of dir/c.
  std::vector<WatchUpdate> updates = updatesUntil(watch, 5);
  // Changes made before the watch was created come range by range; within a range, and for every
  // change made after the creation, in revision order.
  std::vector<std::string> lines = eventLines(updates);
  std::vector<std::string> dirLines;
  for (const std::string& line : lines)
    if (line.find(p + "dir/") != std::string::npos) dirLines.push_back(line);
  EXPECT_EQ(dirLines, (std::vector<std::string>{"put " + p + "dir/a=1", "put " + p + "dir/b=" + std::string("\xff\0", 2),
                                                "put " + p + "dir/c=leased", "delete " + p + "dir/c"}));
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "put " + p + "one=2"), lines.end());
  // Each watched change here is a revision of its own, so revisions rise strictly within an
  // update. A transaction putting two watched keys would give both the same revision and fail this
  // check. The count restarts for each update, as changes from before the creation may come range
  // by range.
  for (const WatchUpdate& update : updates) {
    EXPECT_FALSE(update.ended) << update.error;
    int64_t last = 0;
    for (const WatchEvent& e : update.events) {
      EXPECT_GT(e.modRevision, last);
      EXPECT_LE(e.modRevision, update.revision);
      last = e.modRevision;
    }
  }
  // The change at the start revision itself is reported.
  bool sawStart = false;
  for (const WatchUpdate& update : updates)
    for (const WatchEvent& e : update.events) sawStart = sawStart || (e.key == p + "dir/a" && e.modRevision == start);
  EXPECT_TRUE(sawStart);
}

TEST(StoreWatch, ChangesAfterTheCreationComeInRevisionOrderAcrossRanges) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  std::string p = uniquePrefix("order");
  Watch watch = storeWatch(store, {{p + "a/", prefixRangeEnd(p + "a/")}, {p + "b/", prefixRangeEnd(p + "b/")}}, 0,
                           deadlineAfter(3 * kSecond));
  // The puts alternate between the ranges: a/0, b/1, a/2 and so on. Delivery range by range would
  // put a/2 before b/1 and fail the comparison.
  for (int i = 0; i < 6; ++i) storePut(store, p + (i % 2 ? "b/" : "a/") + std::to_string(i), "v", deadlineAfter(3 * kSecond));
  std::vector<std::string> lines = eventLines(updatesUntil(watch, 6));
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) want.push_back("put " + p + (i % 2 ? "b/" : "a/") + std::to_string(i) + "=v");
  EXPECT_EQ(lines, want);
}

TEST(StoreWatch, DescriptorIsReadableOnlyWhileUpdatesWait) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  std::string p = uniquePrefix("watchfd");
  Watch watch = storeWatch(store, {{p, prefixRangeEnd(p)}}, 0, deadlineAfter(3 * kSecond));
  pollfd ready{watchDescriptor(watch), POLLIN, 0};
  // Nothing has changed yet, so the wait must run out: creating the watch may not leave the
  // descriptor readable.
  EXPECT_EQ(poll(&ready, 1, 200), 0);
  storePut(store, p + "k", "v", deadlineAfter(3 * kSecond));
  EXPECT_EQ(eventLines(updatesUntil(watch, 1)), std::vector<std::string>{"put " + p + "k=v"});
  // updatesUntil has taken what was waiting, so the descriptor must be quiet again. If it stayed
  // readable, a loop polling it would spin.
  EXPECT_EQ(poll(&ready, 1, 0), 0);
  // Taking updates when none wait returns an empty list at once instead of blocking.
  EXPECT_TRUE(takeWatchUpdates(watch).empty());
}

TEST(StoreWatch, ProgressAnswerCarriesTheMembersRevision) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint(), {}, FaultHandling{true, true, true});
  std::string p = uniquePrefix("progress");
  Watch watch = storeWatch(store, {{p, prefixRangeEnd(p)}}, 0, deadlineAfter(3 * kSecond));
  // This put raises the store's revision without causing an event on the watch, so the revision
  // can reach the watch only through the progress answer.
  storePut(store, "/elsewhere/" + p, "v", deadlineAfter(3 * kSecond));  // outside the watched range
  int64_t revision = storeRevision(store, deadlineAfter(3 * kSecond));
  ASSERT_TRUE(requestWatchProgress(watch));
  pollfd ready{watchDescriptor(watch), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 3000), 1);
  std::vector<WatchUpdate> updates = takeWatchUpdates(watch);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0].progress);
  EXPECT_TRUE(updates[0].events.empty());
  // At least, not equal: other clients of the same store may raise its revision between the two
  // requests.
  EXPECT_GE(updates[0].revision, revision);
}

TEST(StoreWatch, UnreachableStoreFailsAtTheDeadline) {
  Store store = connectStore("127.0.0.1:1");
  // The error comes from storeWatch itself, as the watch cannot be created in time; it is not left
  // for a later update to report.
  EXPECT_EQ(errorOf([&] { storeWatch(store, {{"/a", "/b"}}, 0, deadlineAfter(kSecond / 5)); }),
            "context deadline exceeded");
}

TEST(StoreLease, KeyOutlivesItsTimeToLiveWhileRenewedAndGoesWithTheRevocation) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  std::string p = uniquePrefix("lease");
  Lease lease = storeGrantLease(store, 2 * kSecond, deadlineAfter(3 * kSecond));
  storePutAndList(store, {{p + "k", "v"}}, leaseId(lease), {}, deadlineAfter(3 * kSecond));
  // 3.5 s is longer than the 2 s granted, so the key is still there only if renewals got through.
  // They are sent about every third of the time to live.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_TRUE(present(store, p + "k"));
  EXPECT_EQ(leaseLost(lease), "");
  // Revoking first stops and joins the renewing thread, so no renewal runs beside it. The call may
  // be repeated: the thread is then no longer joinable, and the store's answer that the lease is
  // not found counts as success.
  storeRevokeLease(store, lease, deadlineAfter(3 * kSecond));
  EXPECT_FALSE(present(store, p + "k"));
  // Revoking a lease the store no longer has is no failure.
  storeRevokeLease(store, lease, deadlineAfter(3 * kSecond));
}

TEST(StoreLease, DroppedHandleStopsRenewingAndLetsTheKeyGo) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  std::string p = uniquePrefix("dropped");
  {
    // This is the lease's one handle, as the renewing thread holds a plain pointer. The end of the
    // block therefore destroys the lease, which joins the thread and tries a single revocation.
    Lease lease = storeGrantLease(store, 2 * kSecond, deadlineAfter(3 * kSecond));
    storePutAndList(store, {{p + "k", "v"}}, leaseId(lease), {}, deadlineAfter(3 * kSecond));
  }
  // That revocation's outcome is ignored, so the key may instead go when its 2 s run out. Hence a
  // wait of up to 6 s and no check right after the block.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (present(store, p + "k") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(present(store, p + "k"));
}

TEST(StoreLease, RenewalThatFindsTheLeaseGoneIsNoticed) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  Lease lease = storeGrantLease(store, 3 * kSecond, deadlineAfter(3 * kSecond));
  // Another client revokes it: etcdctl, which takes the id in hexadecimal.
  char command[160];
  std::snprintf(command, sizeof command, "ETCDCTL_API=3 etcdctl --endpoints=%s lease revoke %llx >/dev/null",
                testEndpoint(), static_cast<unsigned long long>(leaseId(lease)));
  // This needs etcdctl on the path; without it the test fails here and is not skipped.
  ASSERT_EQ(std::system(command), 0);
  // With 3 s granted, a renewal goes out each second and its answer is read about a second later.
  // A revocation just after a renewal was sent is thus noticed after about 2 s, within the 3 s
  // allowed.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (leaseLost(lease).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // This text comes from a renewal answered with no time left. A lease that merely got no answers
  // would be reported lost with a different one.
  EXPECT_EQ(leaseLost(lease), "the store no longer has lease " + std::to_string(leaseId(lease)));
}

TEST(StorePutAndList, ListsEachPrefixByCreationRevisionWithTheNewKeys) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  std::string p = uniquePrefix("list");
  // x/z is created first but sorts after x/a, so a listing by key would differ from the one by
  // creation that is expected.
  storePut(store, p + "x/z", "first", deadlineAfter(3 * kSecond));
  Lease lease = storeGrantLease(store, 2 * kSecond, deadlineAfter(3 * kSecond));
  // The puts and the listings are one transaction: the listings already hold the new keys, whose
  // create revision is the revision of the result.
  PutAndListResult result = storePutAndList(store, {{p + "x/a", "second"}, {p + "y/b", "mine"}}, leaseId(lease),
                                            {p + "x/", p + "y/"}, deadlineAfter(3 * kSecond));
  ASSERT_EQ(result.listed.size(), 2u);
  ASSERT_EQ(result.listed[0].size(), 2u);
  EXPECT_EQ(result.listed[0][0].key, p + "x/z");
  EXPECT_EQ(result.listed[0][1].key, p + "x/a");
  EXPECT_EQ(result.listed[0][1].value, "second");
  EXPECT_EQ(result.listed[0][1].createRevision, result.revision);
  ASSERT_EQ(result.listed[1].size(), 1u);
  EXPECT_EQ(result.listed[1][0].createRevision, result.revision);
  // Without puts: the listings alone, at one revision.
  storeRevokeLease(store, lease, deadlineAfter(3 * kSecond));
  PutAndListResult after = storePutAndList(store, {}, 0, {p + "x/", p + "y/"}, deadlineAfter(3 * kSecond));
  // The revocation deleted x/a and y/b, which raised the revision. x/z was put without a lease and
  // stays.
  EXPECT_GT(after.revision, result.revision);
  ASSERT_EQ(after.listed.size(), 2u);
  ASSERT_EQ(after.listed[0].size(), 1u);
  EXPECT_EQ(after.listed[0][0].key, p + "x/z");
  EXPECT_TRUE(after.listed[1].empty());
}

TEST(GuardedWriteBytes, AddUpToTheRequestAsSent) {
  // Lengths are written at seven bits a byte, so 300 takes two bytes and 70000 takes three. The
  // cases below also set 127 beside 128, where one byte becomes two, and a number of 40 bits,
  // which takes six.
  const std::string big(300, 'k'), huge(70000, 'v');
  const std::vector<GuardedWrite> cases[] = {
      {{"/a", "1", false, 0}},
      {{"/a", "", false, 7}},
      {{"/a", "", true, 1'000'000'000'000}},
      {{big, huge, false, 5}, {"/b", "x", true, 127}, {"/c", big, false, 128}},
      {{huge, huge, false, 0}},
  };
  for (const auto& writes : cases) {
    size_t sum = 0;
    // The sizes of the single writes must add up exactly to that of the whole transaction, so a
    // request's size can be known by adding, without building it.
    for (const GuardedWrite& w : writes) sum += guardedWriteBytes(w);
    // The message gives the key's length and not the key, which can be 70000 bytes long.
    EXPECT_EQ(guardedTxnBytes(writes), sum) << writes.size() << " writes, first key of " << writes[0].key.size();
  }
}
