#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "duration.h"
#include "store.h"

// The path segment that holds a lock's keys: "<path>/.keyloom-sync-lock/<lease id in hex>".
constexpr std::string_view kLockSegment = ".keyloom-sync-lock";

// The path segment that holds the keys of running watchers (keyloom-sync -watch), one per watcher,
// attached to its lease: "<scope>/.keyloom-sync-watch/<lease id in hex>".
constexpr std::string_view kWatcherSegment = ".keyloom-sync-watch";

// A lock's time to live: a run that dies frees its lock within this.
constexpr Duration kLockTtl = 5'000'000'000;

// True when `key` lies in a lock directory (it has a ".keyloom-sync-lock" segment after a "/"):
// plans never list such keys, and files may not write them.
bool isLockKey(std::string_view key);

// A lease id as the last segment of a lock or watcher key: lowercase hexadecimal, as etcdctl shows
// lease ids.
std::string leaseIdHex(int64_t id);

// A value from the store (a holder's or a watcher's text) as a message shows it: bytes outside
// printable ASCII as '?'.
std::string printableValue(std::string_view text);

// True when `key` is one of keyloom-sync's own keys: it lies in a lock directory or a watcher
// directory. Plans never list, write or prune such keys, and files may not write them.
bool isReservedKey(std::string_view key);

// The part of a key that names its top-level path: "/a/b/c" and "/a" give "/a".
std::string_view topLevelPath(std::string_view key);

// The lock directory under `path`: "<path without trailing slashes>/.keyloom-sync-lock/".
std::string lockDirectory(std::string_view path);

// The lock directories of a run, sorted and without repeats: the one under `lockPath` (-lock) when
// given; otherwise one under each top-level path that the run may write: `topLevelPaths` (those of
// the files' keys) and, when `owned`, the one of the scope's root `prefix` (its deletes lie there).
// Every key lies under one top-level path, so any two runs that may write the same key share that
// path's lock, whatever their scopes.
std::vector<std::string> lockDirectories(std::string_view lockPath, bool owned, std::string_view prefix,
                                         const std::vector<std::string_view>& topLevelPaths);

// Who holds a lock, as its key's value says: "host NAME, pid N, since 2024-05-01T10:00:00Z".
std::string holderDescription(std::string_view host, long pid, int64_t unixSeconds);

// This process as a lock holder: its host name, process id and now.
std::string thisHolder();

// What takeLock needs.
struct LockRequest {
  std::vector<std::string> directories;  // where its keys go, one per directory, sorted
  std::string holder;                    // the keys' value: holderDescription
  Duration ttl = kLockTtl;               // the lease's time to live
  Duration wait = 0;                     // how long to wait for other holders
  Duration requestTimeout = 0;           // each store request's deadline
  int stopDescriptor = -1;               // readable when the run is asked to stop: the wait ends; -1: none
};

// A lock held: its lease, renewed until released, and its keys.
struct HeldLock {
  Lease lease;                     // empty when no lock is held
  std::vector<std::string> keys;   // one per directory
  WriteFence fence;                // what guarded transactions pass while it is held; empty when not held
  Duration waited = 0;             // how long it waited for others
  bool stopped = false;            // the wait ended because the run was asked to stop: nothing is held
};

// Takes the lock in every directory at once: grants a lease, then one transaction puts a key in
// each directory with that lease and lists the directories by creation revision. The lock is held
// when this process's key is the oldest in each; otherwise it watches the deletion of the key just
// before its own and looks again, until `wait` has passed. `onWait` is called once, with the
// directory and its holder, when it has to wait. The lock's fence is what guarded transactions pass
// while it is held (storeGuardedTxn). Throws Error naming the holder when the wait ends
// first; the lease is then revoked. When `stopDescriptor` becomes readable during the wait, the lease
// is dropped (which revokes it) and the lock returned empty, marked `stopped`.
HeldLock takeLock(const Store& store, const LockRequest& request,
                  const std::function<void(const std::string& directory, const std::string& holder)>& onWait);

// Releases the lock: empties its fence and revokes the lease, which deletes its keys. Throws Error.
void releaseLock(const Store& store, HeldLock* lock, Duration requestTimeout);

