#include "store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace {

constexpr Duration kSecond = 1'000'000'000;

// The test etcd's endpoint; the tests that need a store skip without one.
const char* testEndpoint() { return std::getenv("KEYLOOM_TEST_ETCD"); }

std::string uniquePrefix(const std::string& name) {
  return "/store_test/" + name + "/" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
         "/";
}

// The pairs of a range result, copied out.
std::vector<std::pair<std::string, std::string>> pairsOf(const RangeResult& range) {
  std::vector<std::pair<std::string, std::string>> pairs;
  forEachPair(range, [&](std::string_view key, std::string_view value) { pairs.emplace_back(key, value); });
  return pairs;
}

std::string errorOf(auto&& step) {
  try {
    step();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Store, PutThenRangeReturnsPairsAscendingByKey) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  Store store = connectStore(testEndpoint());
  std::string p = uniquePrefix("ascending");
  storePut(store, p + "b", "2", deadlineAfter(3 * kSecond));
  storePut(store, p + "a", std::string("\0\xff binary", 9), deadlineAfter(3 * kSecond));
  storePut(store, p + "ab", "", deadlineAfter(3 * kSecond));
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
  std::string p = uniquePrefix("ff") + "k\xff";
  storePut(store, p, "1", deadlineAfter(3 * kSecond));
  storePut(store, p + "\xff\x01", "2", deadlineAfter(3 * kSecond));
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
  for (int i = 0; i < 5; ++i) storePut(store, p + std::to_string(i), "v", deadlineAfter(2 * kSecond));
  EXPECT_EQ(pairsOf(storeRange(store, p, deadlineAfter(2 * kSecond))).size(), 5u);
}

TEST(Store, OversizedRequestIsRefusedBeforeSending) {
  // No store is needed: the size is checked before any connection is used.
  // The request is the key field (4 bytes) and the value field (1 + 4 + 2097152 bytes).
  Store store = connectStore("127.0.0.1:1");
  std::string value(2 * 1024 * 1024, 'x');
  EXPECT_EQ(errorOf([&] { storePut(store, "/k", value, deadlineAfter(kSecond)); }),
            "rpc error: code = ResourceExhausted desc = trying to send message larger than max (2097161 vs. 2097152)");
}

TEST(Store, AClientOutlivesEveryHandleToIt) {
  // gRPC's teardown (the channels' destruction, then grpc_shutdown) can take minutes when memory is
  // short: a client whose channels are open is never destroyed, the process ends around it.
  Store store = connectStore("127.0.0.1:1");
  EXPECT_EQ(errorOf([&] { storePut(store, "/k", "v", deadlineAfter(kSecond / 10)); }), "context deadline exceeded");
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
      Duration waited = (std::chrono::steady_clock::now() - start) / std::chrono::nanoseconds(1);
      std::string context = "\"" + endpoints + "\" with timeout " + std::to_string(timeout) + " ns";
      if (timeout > 0) {
        EXPECT_GE(waited, timeout) << context;
        EXPECT_LT(waited, timeout + kSecond) << context;
      } else {
        EXPECT_LT(waited, kSecond * 3 / 10) << context;
      }
    }
  }
}

TEST(Store, StoreRejectionKeepsTheStoresText) {
  if (!testEndpoint()) GTEST_SKIP() << "KEYLOOM_TEST_ETCD not set";
  // Below the client's limit but above etcd's default request limit of 1.5 MiB.
  Store store = connectStore(testEndpoint());
  std::string value(1800 * 1024, 'x');
  EXPECT_EQ(errorOf([&] { storePut(store, uniquePrefix("large"), value, deadlineAfter(3 * kSecond)); }),
            "etcdserver: request is too large");
}

TEST(GuardedWriteBytes, AddUpToTheRequestAsSent) {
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
    for (const GuardedWrite& w : writes) sum += guardedWriteBytes(w);
    EXPECT_EQ(guardedTxnBytes(writes), sum) << writes.size() << " writes, first key of " << writes[0].key.size();
  }
}
