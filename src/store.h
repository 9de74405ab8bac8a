#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "credentials.h"
#include "duration.h"
#include "key_range.h"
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
// ready. One that can never be used gets a JSON line saying why on standard error now. The client
// lives until the process ends, whoever lets go of the handle: gRPC is never torn down.
Store connectStore(const std::string& endpointList, const Credentials& credentials = {});

// Puts one key with its value; throws Error with the store's or the transport's text. A request
// that ends at its deadline first writes a JSON line on standard error for each endpoint whose
// connection never came up, saying why (connectionProblem).
void storePut(const Store& store, std::string_view key, std::string_view value, Deadline deadline);

// Every pair whose key begins with the bytes of `prefix`, ascending by key (read them with
// forEachPair); throws Error on failure, at the deadline as storePut does.
RangeResult storeRange(const Store& store, std::string_view prefix, Deadline deadline);

// Every pair with a key in [begin, end) as the store held them at `revision`, ascending by key;
// an empty `begin` is the start of the key space, an empty `end` its end, and revision 0 the
// newest. The result's revision is the one read (the first request of several takes the newest
// and hands it on); each pair's mod_revision is appended to *modRevisions. Throws Error on failure,
// also when the response holds only part of the range; a refusal of the store names `subject`
// after its text, when given ("etcdserver: permission denied (reading /a)").
RangeResult storeRangeAt(const Store& store, std::string_view begin, std::string_view end, int64_t revision,
                         Deadline deadline, std::vector<int64_t>* modRevisions, std::string_view subject = {});

// One key a guarded transaction writes: `value` put, or the key deleted when `remove`, provided
// the key still has the revision `expectedModRevision` of its last change (0: the key is absent).
struct GuardedWrite {
  std::string_view key;
  std::string_view value;
  bool remove;
  int64_t expectedModRevision;
};

// What became of a guarded transaction.
struct TxnOutcome {
  enum class Result {
    Applied,   // every key had its expected revision: every write was made
    Guarded,   // some key had another revision: nothing was written
    TooLarge,  // the store or gRPC refused it for its number of operations or its size: nothing was written
    Unanswered,  // it was sent but its answer was lost or late: it may or may not have been applied
  } result;
  std::string refusal;  // TooLarge: the store's or gRPC's text; Unanswered: the failure's text
  // Guarded: each key's state now, in the order of the writes.
  struct KeyState {
    bool present;
    std::string value;
    int64_t modRevision;
  };
  std::vector<KeyState> now;
};

// Runs one transaction that makes all `writes` or none: each key's revision is compared with the
// one expected, and only when all match are the puts and deletes made. Otherwise the keys' states
// now come back. A request over the client's own limit is not sent (TooLarge). Throws Error on a
// failure that leaves the transaction surely unapplied, naming `subject` after a refusal's text,
// and on a malformed answer.
TxnOutcome storeGuardedTxn(const Store& store, const std::vector<GuardedWrite>& writes, Deadline deadline,
                           std::string_view subject = {});

// The bytes one write adds to the request storeGuardedTxn sends: its compare, its put or delete
// and its read, as encoded.
size_t guardedWriteBytes(const GuardedWrite& write);

// The size of the whole request storeGuardedTxn would send for `writes`.
size_t guardedTxnBytes(const std::vector<GuardedWrite>& writes);

// The keys' states now, read in one transaction at one revision. Throws Error on failure.
std::vector<TxnOutcome::KeyState> storeKeyStates(const Store& store, const std::vector<std::string_view>& keys,
                                                 Deadline deadline);
