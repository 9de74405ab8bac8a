#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "duration.h"
#include "store.h"

// A watcher's time to live: when the active watcher dies or loses the store, a standby takes over
// within this.
constexpr Duration kWatcherTtl = 10'000'000'000;

// The part a running watcher plays among the watchers of one scope.
enum class WatchRole : uint8_t {
  None,     // not a watcher, or not yet registered
  Active,   // its key is the oldest: it keeps the scope
  Standby,  // another watcher keeps the scope; it waits to take over
};

// The role of this process's watcher now; safe to read from any thread (for health and readiness
// reports).
WatchRole watchRole();

// The watcher directories of a scope, sorted and without repeats: "<scope root>/.keyloom-sync-watch/"
// for a run with -prefix, otherwise one under each top-level path the files write. One-shot runs
// look there for watchers; the first directory decides which watcher is active.
std::vector<std::string> watcherDirectories(bool owned, std::string_view scopeRoot,
                                            const std::vector<std::string_view>& topLevelPaths);

// This process as a watcher, the value of its keys: "host NAME (pid N, files /abs/a.yml, /abs/b.yml)".
std::string thisWatcher(const std::vector<std::string>& files);

// A watcher's place among the watchers of its directories (the etcd election recipe: a key per
// watcher attached to its lease, the oldest key leads, each other one watches the key just before
// its own).
struct Election {
  std::vector<std::string> directories;  // where its keys go, sorted; the first decides
  std::string value;                     // its keys' value: thisWatcher
  Lease lease{};                         // renewed while it runs; empty before the first campaign
  std::vector<std::string> keys{};       // one per directory
  WatchRole role = WatchRole::None;
  std::string leader{};                  // the active watcher's value, while standby
  Watch ahead{};                         // while standby: the watch of the key just before its own
};

// Registers the watcher: grants a lease of kWatcherTtl, puts a key in each directory with it and
// lists the first directory by creation: active when its key is the oldest, otherwise standby,
// watching the key just before its own. Throws Error when the store cannot be reached.
void campaign(const Store& store, Election* election, Deadline deadline);

// While standby: looks again after the watched key changed (or the watch ended), and registers again
// when its lease or key was lost. Returns true when the role changed. Throws Error when the store
// cannot be reached.
bool advanceElection(const Store& store, Election* election, Deadline deadline);

// True while the watcher may keep the scope: it is active, its lease is alive and its key was not
// deleted (`keyDeleted`: the watch of the scope saw one of its keys deleted).
bool stillActive(const Election& election, bool keyDeleted);

// True when `key` is one of the watcher's own keys.
bool isOwnWatcherKey(const Election& election, std::string_view key);

// Ends the watcher's part: revokes its lease, which deletes its keys, so that a standby takes over
// at once. Throws Error when the store cannot be reached.
void resign(const Store& store, Election* election, Deadline deadline);

// True when `key` is a watcher's key in one of `directories`.
bool isWatcherKeyIn(const std::vector<std::string>& directories, std::string_view key);

// The note for a one-shot run on a scope that a watcher keeps, from its key's value: "note:
// keyloom-sync -watch on host H (pid N, files ...) keeps this scope and will restore what differs
// from its files".
std::string watcherNote(std::string_view watcher);

// Gives up the active part after the watcher lost its place: it waits again, and registers anew.
void stepDown(Election* election);
