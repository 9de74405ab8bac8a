#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "duration.h"

// The moment a store request gives up, in nanoseconds on the monotonic clock.
struct Deadline {
  int64_t monotonicNs;
};

// The deadline `timeout` from now; a zero or negative timeout has already passed.
Deadline deadlineAfter(Duration timeout);

// Connections to the store's endpoints; opaque outside store.cpp.
struct StoreClient;

// Handle to the store client; copies share one set of connections.
using Store = std::shared_ptr<StoreClient>;

// What a range request returned: its pairs in the store's order, packed one after another as
// key size, key, value size, value (sizes as varints). Read them with forEachPair.
struct RangeResult {
  std::unique_ptr<char, void (*)(void*)> bytes{nullptr, std::free};
  size_t size = 0;
};

// Receives one pair of a range result: views into the result's buffer.
using PairVisitor = std::function<void(std::string_view key, std::string_view value)>;

// Sets up connections to every endpoint in the background and returns at once.
// An endpoint that cannot be parsed or reached is no error: it never becomes ready.
Store connectStore(const std::vector<std::string>& endpoints, Duration dialTimeout);

// Puts one key with its value; throws Error with the store's or the transport's text.
void storePut(const Store& store, std::string_view key, std::string_view value, Deadline deadline);

// Every pair whose key begins with the bytes of `prefix`, ascending by key; throws Error on failure.
RangeResult storeRange(const Store& store, std::string_view prefix, Deadline deadline);

// Calls visit(key, value) for each pair of `range`, in the store's order. The views point into
// `range` and stay valid while it lives.
void forEachPair(const RangeResult& range, const PairVisitor& visit);

// The exclusive end of the key range holding every key that begins with `prefix`.
std::string prefixRangeEnd(std::string_view prefix);
