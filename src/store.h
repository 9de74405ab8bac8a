#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "credentials.h"
#include "duration.h"
#include "range_decoder.h"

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

// Sets up connections to every endpoint of `endpointList` (the -etcd option's text, endpoints
// separated by commas) in the background and returns at once. The first endpoint's scheme decides
// plain or TLS for all; TLS connections present `credentials`' certificates, and with a user the
// first request logs in. An endpoint that cannot be parsed or reached is no error: it never becomes
// ready. One that can never be used gets a JSON line saying why on standard error now.
Store connectStore(const std::string& endpointList, const Credentials& credentials = {});

// Puts one key with its value; throws Error with the store's or the transport's text. A request
// that ends at its deadline first writes a JSON line on standard error for each endpoint whose
// connection never came up, saying why (connectionProblem).
void storePut(const Store& store, std::string_view key, std::string_view value, Deadline deadline);

// Every pair whose key begins with the bytes of `prefix`, ascending by key (read them with
// forEachPair); throws Error on failure, at the deadline as storePut does.
RangeResult storeRange(const Store& store, std::string_view prefix, Deadline deadline);

// The exclusive end of the key range holding every key that begins with `prefix`.
std::string prefixRangeEnd(std::string_view prefix);
