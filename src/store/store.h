#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "credentials.h"
#include "duration.h"
#include "key_range.h"
#include "range_decoder.h"

// The moment a store request gives up, in nanoseconds on the monotonic clock, and what the request
// is, as a report names it.
struct Deadline {
  int64_t monotonicNs;
  // What the request does ("the transaction writing /a"): when given, the failure at the deadline
  // names it and says that -timeout bounds each request; when empty, the failure is the deadline's
  // text alone, as keyloom reports it.
  std::string request{};
};

// The deadline `timeout` from now for the request `request` names (see Deadline); a zero or
// negative timeout has already passed.
Deadline deadlineAfter(Duration timeout, std::string_view request = {});

// The text of a request that ran out of time: "context deadline exceeded", followed by which request
// it was and that -timeout bounds each request when the deadline names its request.
std::string deadlineText(const Deadline& deadline);

// Connections to the store's endpoints; opaque outside the store folder (store_client.h).
struct StoreClient;

// Handle to the store client; copies share one set of connections.
using Store = std::shared_ptr<StoreClient>;

// What a client does about members of a cluster that freeze, lose their leader or drop off while
// others still serve, and how its connections carry a long quiet run. A plain client does none of it.
struct FaultHandling {
  bool keepAlive = false;      // each connection is pinged while calls are open, so one that stops answering ends within seconds
  bool requireLeader = false;  // requests and watches carry etcd's hasleader mark: a member without a leader refuses them at once
  bool failover = false;       // while other endpoints are listed, an attempt gets half the time left, then the next one is tried
  bool longIdle = false;       // the run idles for hours between small messages: a fixed large window instead of bandwidth probes after each message, and no backup polling
  bool showGrpcErrors = false; // gRPC's own error lines are written on standard error as warnings (its other lines are dropped)
};

// Sets up connections to every endpoint of `endpointList` (the -etcd option's text, endpoints
// separated by commas) in the background and returns at once. The first endpoint's scheme decides
// plain or TLS for all; TLS connections present `credentials`' certificates, and with a user the
// first request logs in. An endpoint that cannot be parsed or reached is no error: it never becomes
// ready. One that can never be used gets a JSON line saying why on standard error now. The client
// lives until the process ends, whoever lets go of the handle: gRPC is never torn down.
Store connectStore(const std::string& endpointList, const Credentials& credentials = {},
                   const FaultHandling& faults = {});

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

// Keys expected in a range, ascending, about `every` of its keys apart (every so many of the keys a
// plan expects there): a paged read ends its requests at them. etcd counts every key from a
// request's start to its end, whatever the limit, so pages that each ran to the range's end would
// make a read of n keys cost the store about n * n / page; ended at the sample, each request costs
// about its page.
struct RangeSample {
  std::vector<std::string> keys;
  size_t every = 0;
};

// storeRangeAt's range read in pages, each a Range request of a few megabytes (kPageBytes) that goes
// on after the last key of the one before, under a deadline `timeout` from its start: the first page
// at `revision` (0: the newest), the others pinned to the revision the first one read, so that the
// pairs are one consistent state of the store however long the read takes. The pages are joined
// into one result as they come, so that no response is held longer than its page. When the store is
// compacted past the pinned revision during the read, the whole read starts again at the newest
// revision: the result's revision is then another than a `revision` given, and `compactedFrom` says
// which one was lost. A refusal names "reading " + `what` after its text; a deadline names "reading
// page N of " + `what`. A page's request ends at the key of `sample` about a page after its start.
// Each pair's create revision and version are appended to *histories when given (only a caller
// that needs them pays for them: a read can hold millions of pairs).
RangeResult storeRangePaged(const Store& store, std::string_view begin, std::string_view end, int64_t revision,
                            Duration timeout, std::vector<int64_t>* modRevisions, std::string_view what,
                            const RangeSample& sample = {}, std::vector<KeyHistory>* histories = nullptr);

// The bytes a page of storeRangePaged is meant to hold: the next page's key count is this over the
// average size of the pairs read so far.
constexpr size_t kPageBytes = 4 << 20;

// One range of a paged read: its ends as storeRangeAt takes them, what reports call it ("the keys
// under /a"), and the sample its requests end at.
struct PagedRange {
  KeyRange range;
  std::string what;
  RangeSample sample;
};

// A read of several ranges in pages, handed out one page at a time (nextPage), every page pinned to
// the revision of the read's first page: storeRangePaged's pages, for a caller that takes each page
// as it comes and keeps none of them. Plain fields: where the read stands.
struct PagedRead {
  Store store;
  std::vector<PagedRange> ranges;  // sorted and disjoint
  Duration timeout = 0;            // bounds each page's request
  bool histories = false;          // pages carry each pair's create revision and version
  size_t range = 0;                // the range being read; ranges.size() once all are read
  std::string key;                 // where that range's next request begins
  std::string requestEnd;          // where that request ends (a sample key or the range's end); "" not chosen yet
  int pageNumber = 0;              // the pages of that range read so far
  int64_t revision = 0;            // the revision every page is read at; 0 until the first page sets it
  uint64_t clusterId = 0;          // the id of the cluster that answered the first page
  int64_t compactedFrom = 0;       // the revision lost to the last compaction, 0 for none
  int restarts = 0;                // how often the read started again after a compaction
  size_t responseBytes = 0;        // the bytes of the responses so far, which size the next page
  size_t pairs = 0;                // the pairs of those responses
};

// A paged read of `ranges` at `revision` (0: the newest), each request under a deadline `timeout`
// from its start; with `histories`, each pair's create revision and version are read too.
PagedRead startPagedRead(const Store& store, std::vector<PagedRange> ranges, int64_t revision, Duration timeout,
                         bool histories = false);

// What nextPage handed out.
enum class PageStatus {
  Page,       // the next page of the ranges, in key order
  Done,       // every range is read; nothing was handed out
  Restarted,  // the store was compacted past the read's revision: what the caller took from earlier
              // pages is of a revision no longer readable and must be let go; the read starts again
              // from its first range at the newest revision
};

// Reads the next page into *page (its pairs packed, their mod revisions in *modRevisions and, when
// the read asks for them, their histories in *histories, each replacing what they held). A refusal
// names "reading " + the range's `what`, a deadline "reading page N of " + it. Throws Error on
// failure, also when the store is compacted during too many reads one after another.
PageStatus nextPage(PagedRead* read, RangeResult* page, std::vector<int64_t>* modRevisions,
                    std::vector<KeyHistory>* histories = nullptr);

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

// What a guarded transaction requires besides its keys' revisions: that each of `keys` is still
// attached to the lease `lease`. A lock hands out the fence of its keys, so that no write is made
// once the lock is lost. No keys: no fence.
struct WriteFence {
  std::vector<std::string> keys;
  int64_t lease = 0;
  std::string describe;  // what the failure says about the lock: "the lock /a/.keyloom-sync-lock/"
};

// Runs one transaction that makes all `writes` or none: each key's revision is compared with the
// one expected, and only when all match are the puts and deletes made. Otherwise the keys' states
// now come back. A request over the client's own limit is not sent (TooLarge). The transaction
// also requires each key of `fence` to be attached to the fence's lease, and throws Error when one
// is not: then nothing was written. Throws Error on a failure that leaves the transaction surely
// unapplied, naming `subject` after a refusal's text, and on a malformed answer.
TxnOutcome storeGuardedTxn(const Store& store, const std::vector<GuardedWrite>& writes, const WriteFence& fence,
                           Deadline deadline, std::string_view subject = {});

// The bytes one write adds to the request storeGuardedTxn sends: its compare, its put or delete
// and its read, as encoded.
size_t guardedWriteBytes(const GuardedWrite& write);

// The size of the whole request storeGuardedTxn would send for `writes` without a fence.
size_t guardedTxnBytes(const std::vector<GuardedWrite>& writes);

// The keys' states now, read in one transaction at one revision. Throws Error on failure.
std::vector<TxnOutcome::KeyState> storeKeyStates(const Store& store, const std::vector<std::string_view>& keys,
                                                 Deadline deadline);

// One change a watch reports.
struct WatchEvent {
  bool deleted;          // the key was deleted; otherwise it was put
  std::string key;
  std::string value;     // the new value of a put
  int64_t modRevision;   // the revision of this change
};

// What a watch hands over: events, or the end of the watch.
struct WatchUpdate {
  std::vector<WatchEvent> events;  // in revision order
  int64_t revision = 0;            // the store revision the watch has seen up to (header revision)
  bool ended = false;              // the watch ended: its stream broke, the store cancelled it, or it was compacted
  bool compacted = false;          // ended because the start revision was compacted; compactRevision says where
  int64_t compactRevision = 0;
  std::string error;               // why it ended, as a text for the report
  bool progress = false;           // an answer to requestWatchProgress: `revision` is the member's revision
};

// A watch over key ranges, fed by a thread of its own; opaque outside store_watch.cpp.
struct StoreWatch;
// Handle to a watch: dropping the last copy cancels the stream and joins its thread.
using Watch = std::shared_ptr<StoreWatch>;

// Watches every key in each [begin, end) of `ranges` (begin/end as storeRangeAt takes them: empty
// end = end of key space; end == begin + '\0' = one key) from `startRevision` on (events with
// revision >= startRevision), on the store's first ready endpoint, with the run's token. With
// failover, a member that does not answer or has no leader is left for the next one. Changes
// made after the watch was created come in revision order; those made before it, from a start
// revision in the past, come range by range, each range's in revision order. Returns once the store confirmed every watch (created); throws Error when that fails by `deadline`.
Watch storeWatch(const Store& store, const std::vector<std::pair<std::string, std::string>>& ranges,
                 int64_t startRevision, Deadline deadline);

// Asks the member serving the watch for its revision (etcd's progress request); the answer comes
// as an update with `progress` set. False when the stream is gone: its end comes as an update.
bool requestWatchProgress(const Watch& watch);

// The cluster's newest revision, read from a member that has a leader. Throws Error on failure.
int64_t storeRevision(const Store& store, Deadline deadline);

// A descriptor that is readable while updates wait to be taken (an eventfd), for poll(2); nothing
// is polled while no event comes.
int watchDescriptor(const Watch& watch);

// Takes every update waiting, without blocking (clears the descriptor's readiness).
std::vector<WatchUpdate> takeWatchUpdates(const Watch& watch);

// A lease the store granted, renewed in the background; opaque outside store_lease.cpp.
struct StoreLease;
// Handle to a lease: dropping the last copy stops its renewals (joining their thread) and, unless
// it was revoked, asks the store once to revoke it, waiting a second at most and ignoring the
// answer; a lease that request does not reach expires after its time to live.
using Lease = std::shared_ptr<StoreLease>;

// Grants a lease with a time to live of `ttl` (whole seconds, at least one) and starts renewing it
// about every third of that, over a keep-alive stream of its own on a thread of its own, with the
// run's token: on the endpoint that answered last, moving on to the next ready one when a renewal
// gets no answer in time. Throws Error when the grant fails.
Lease storeGrantLease(const Store& store, Duration ttl, Deadline deadline);

// The lease's id, as the store numbers it.
int64_t leaseId(const Lease& lease);

// "" while the lease is known to be alive; otherwise why it may be gone: the store answered a
// renewal saying it no longer has the lease, or no renewal got through within its time to live.
// Once set it stays set.
std::string leaseLost(const Lease& lease);

// Stops the renewals and revokes the lease: the store deletes every key attached to it. A lease
// the store no longer has counts as revoked. Throws Error on failure.
void storeRevokeLease(const Store& store, const Lease& lease, Deadline deadline);

// One key of a listing ordered by creation.
struct ListedKey {
  std::string key;
  std::string value;
  int64_t createRevision;  // the revision that created the key
  int64_t modRevision;     // the revision of its last change
};

// What storePutAndList did: the transaction's revision (the store's revision the listings show)
// and one listing per prefix.
struct PutAndListResult {
  int64_t revision;
  std::vector<std::vector<ListedKey>> listed;
};

// One transaction that puts each (key, value) of `puts` attached to the lease `lease` (0: none) and
// then lists every key that begins with each of `prefixes`, ascending by creation revision; with no
// puts it is a read of the listings at one revision. A repeated attempt puts the same keys again,
// which keeps their creation revision. Throws Error, naming `subject` after a refusal's text, when
// given.
PutAndListResult storePutAndList(const Store& store, const std::vector<std::pair<std::string, std::string>>& puts,
                                 int64_t lease, const std::vector<std::string>& prefixes, Deadline deadline,
                                 std::string_view subject = {});
