#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "contested_keys.h"
#include "duration.h"
#include "election.h"
#include "store.h"
#include "sync.h"
#include "watch_report.h"

// What -watch's loop and its heal share: the state kept between events, and how a key of the
// files is looked up in it.

// The pause before the first attempt to reach a lost store again, doubled after each failed one up
// to kMaxBackoffNs.
constexpr int64_t kFirstBackoffNs = 200'000'000;
constexpr int64_t kMaxBackoffNs = 5'000'000'000;
// The longest deadline of one attempt to reach a lost store, so that SIGTERM is seen soon.
constexpr Duration kReconnectDeadline = 1'000'000'000;
// How often the member serving the watch is asked for its revision, which is compared with the
// cluster's: a member that stopped answering or fell behind is left for another one.
constexpr int64_t kProgressIntervalNs = 10'000'000'000;

// Everything the watch keeps between events: the file's wanted state with an index to look keys up
// in, and where the watch of the store stands. The store's pairs are not kept.
struct Watcher {
  const Config& config;
  const SyncRequest& request;
  WatchReport report;
  SyncRun* run;                    // the file in force: run->tree and run->wanted
  std::unique_ptr<SyncRun> reread{};  // the file in force once it was read again; `run` points to it
  std::vector<uint32_t> byKey{};   // pairs of run->wanted ascending by key, only the last of equal keys
  HeldPaths held{};                // run->wanted's entries without a value
  std::vector<KeyRange> ranges{};  // the ranges watched
  int64_t revision = 0;            // the store revision the plan or the watch last saw
  Watch watch{};                   // null while the store is lost or is to be read again
  bool rescanDue = false;          // the store's part is to be read again now
  bool lost = false;               // the store could not be reached; retryAtNs says when to try again
  int64_t backoffNs = 0, retryAtNs = 0;
  int64_t resyncAtNs = 0;          // when the next full read is due (-resync); 0: never
  ContestedKeys contests{};
  int64_t healBackoffNs = 0;       // the pause before the last retry of a heal not written; 0: none pending
  int64_t healRetryAtNs = -1;      // when a heal not written is tried again (the store read again); -1: none
  bool fileChanged = false;        // the next read of the store applies a new version of the file
  bool healing = false;            // a heal is being written: a failure of the step is a failed heal
  int64_t progressDueNs = 0;       // when the watched member is next asked for its revision
  int64_t clusterRevision = 0;     // the cluster's revision at the last ask, 0 before the first
  bool progressAnswered = true;    // the watch handed over something since the last ask
  Election* election = nullptr;    // the watcher's place among the scope's watchers; null for a dry run
  bool keyDeleted = false;         // the watch saw one of the watcher's own keys deleted
};

// The scope the files own, as the plan takes it.
OwnedScope scopeOf(const SyncRequest& request);

// Runs a step that may fail for a reason outside the process (the store unreachable, the file
// malformed) and returns its error text, "" when it succeeded. A long-running run reports such a
// failure and goes on; out of memory and other faults still end the process.
std::string failureOf(const std::function<void()>& step);

// Reads the files into `fresh` and checks them as the plan would (files that disagree on a key are
// as unusable as a file that cannot be read). Returns why they cannot be used, "" when they can.
std::string readUsableFiles(const SyncRequest& request, SyncRun* fresh);

// Shortens poll(2)'s `timeout` (-1: none) to end at monotonic time `atNs` (-1: none).
int timeoutUntil(int timeout, int64_t atNs, int64_t nowNs);

// True while this watcher may heal: a dry run, or the active watcher that still holds its place.
bool mayHeal(const Watcher& w);

// Sorts the wanted pairs by key for lookups; of a key the file yields more than once, the last
// value counts, as in the plan. Sets the ranges to watch, the watcher directories included.
void indexWanted(Watcher* w);

// "FILE:LINE" of the file's entry for `key`, "" when the file does not have it.
std::string wantedPlace(const Watcher& w, std::string_view key);

// The change that makes the store match the file again after `event`, if the event made them differ.
bool driftOf(const Watcher& w, const WatchEvent& event, Change* change);
