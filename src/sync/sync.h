#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "plan_output.h"
#include "range_decoder.h"
#include "saved_plan.h"
#include "scope_lock.h"
#include "sync_plan.h"
#include "yaml_reader.h"

// What keyloom-sync was asked to do besides reaching the store.
struct SyncRequest {
  std::vector<std::string> files;  // the bootstrap files, read one after another; "-" is standard input
  bool owned = false;      // -prefix was given: the files own a part of the store
  std::string scopeRoot;   // that part's root key (see OwnedScope)
  bool prune = false;      // delete the owned keys the files do not have
  bool dryRun = false;     // show the plan, write nothing
  bool json = false;       // the plan and outcome as one JSON document instead of lines (with -watch: JSON Lines)
  PlanStyle style;         // how plan lines are written
  bool allowEmpty = false; // apply deletes although the files write no key
  int64_t maxDeletes = -1; // the most keys an apply may delete; -1: no limit
  std::function<bool()> stopRequested;  // asked before and between transactions: true stops the apply there
  int stopDescriptor = -1;  // readable once the run is asked to stop: a wait for the lock ends; -1: none
  std::string out;         // the file to save the plan in, "" for none (a run that saves one is a dry run)
  std::string planFile;    // the saved plan to apply instead of reading `files`, "" for none
  std::string lockPath;    // where the apply lock lives instead of the scope, "" for the scope
  Duration lockTimeout = 0;  // how long an apply waits for the lock
  Duration resync = 0;       // -watch: how often the scope is read again in full; 0: never
  bool watching = false;     // the run goes on watching (-watch): it does not note the scope's watchers
  bool requireSeal = false;  // -require-seal or KEYLOOM_SYNC_REQUIRE_SEAL: saved plans are made and read sealed only
};

// What asks for sealed plans, as messages name it.
constexpr std::string_view kSealRequiredBy = "-require-seal (or KEYLOOM_SYNC_REQUIRE_SEAL)";

// Everything a run read and decided, kept by the caller so that a failed run can still report its
// plan and how far it got. The plan's texts are views into the trees and the ranges held here.
struct SyncRun {
  std::vector<YamlTree> trees;  // the bootstrap files' trees: the values' texts
  WantedState wanted;          // what the files want, in walk order
  std::vector<std::string> warnings;  // what the run warned of (entries without a value)
  std::vector<RangeResult> ranges;  // what the store holds in the ranges read
  std::vector<std::vector<int64_t>> modRevisions;  // per range, each pair's revision of its last change
  bool readHistories = false;  // readStored also reads each pair's create revision and version (-out, -plan)
  std::vector<std::vector<KeyHistory>> histories;  // then: per range, each pair's create revision and version
  int64_t revision = 0;        // the store revision the plan was read at
  uint64_t clusterId = 0;      // the id of the cluster read, 0 before any read
  Plan plan;
  bool planned = false;        // the plan is complete
  bool applying = false;       // writing has begun
  ApplyProgress applied;       // the changes known to be in the store as planned, and the transactions
  SavedPlan saved;             // the saved plan applied (-plan): the plan's texts
  bool alreadyApplied = false; // every key of the saved plan held what it writes already
  HeldLock lock;               // the apply lock while it is held
  bool scopeChecked = false;   // a -prune saved plan's scope was read again after its apply
  std::vector<std::string> changedSincePlan;  // then: its keys created or changed since the plan, besides the plan's writes
  bool reported = false;       // the run's JSON document is on standard output
};

// The keyloom-sync job: reads what the files want exactly as provisioning reads each, reads the
// store's part of it at one revision, prints the plan (lines, or nothing yet with `json`), saves it
// with `out` and, unless `dryRun`, applies it in guarded transactions, holding the scope's lock
// from the read to the last write (a saved plan, `planFile`, is applySavedPlan's). Returns the exit
// status: 0 when the store matches the files (after applying), 1 for a dry run that found
// differences. Throws Error on failure, also when the plan cannot be shown in full, and when the
// lock is not taken within `lockTimeout`.
int syncStore(const Config& config, const SyncRequest& request, SyncRun* run);

// What the run did, for the JSON document; `error` is the failure's text, "" for a run that completed.
RunOutcome runOutcome(const SyncRequest& request, const SyncRun& run, const std::string& error);

// The redaction the run shows values with: the command line's (request.style.redact) and, for a
// saved plan, the globs it was made with.
Redaction redactionOf(const SyncRequest& request, const SyncRun& run);

// Writes the run's JSON document on standard output (planJson) and marks it reported.
void reportJson(const SyncRequest& request, SyncRun* run);

// The JSON document of a run that failed with `error` (the failure report's text) or was stopped,
// unless it wrote its document already: planJson with the error once the plan is made, otherwise
// endingJson. "" when the document was written already.
std::string failedRunJson(const SyncRequest& request, const SyncRun& run, const std::string& error);

// Reads the files and what they want into run->trees and run->wanted, as provisioning reads each;
// the trees' nodes are let go after the walk, their texts stay for the values. Throws Error for a
// file that cannot be read or is malformed, or that writes into a lock directory.
void readWanted(const std::vector<std::string>& files, SyncRun* run);

// Reads every range the plan of `wanted` needs into run->ranges and run->modRevisions (and
// run->histories when run->readHistories), at one revision: run->revision when set, otherwise the
// newest, which the first request takes and sets.
void readStored(const Config& config, const SyncRequest& request, SyncRun* run, const WantedState& wanted);

// The store's pairs that readStored read, one at a time.
NextStoredPair storedPairs(const SyncRun& run);

// Sees each pair of the store as the plan reads it.
using PairSeen = std::function<void(const StoredPair& pair)>;

// Reads the ranges the plan of run->wanted needs, page by page at one revision (run->revision when
// set, otherwise the newest; then set to the one read) and makes run->plan as the pages come, so
// that the store's part is never held whole; run->readHistories adds each change's create revision
// and version. `seen`, when given, sees every pair read. A compaction during the read starts the
// plan again at the newest revision, with a warning. Throws Error when the store cannot be read.
void planFromStore(const Config& config, const SyncRequest& request, SyncRun* run, const PairSeen& seen = {});

// Throws Error naming both places when the plan found two files that disagree on a key.
// The values of keys that `redact` hides are hidden as plan lines hide them.
void refuseConflicts(const std::optional<FileConflict>& conflict, const WantedState& wanted, const Redaction& redact = {});

// Why `plan` of `wanted` must not be applied as it is (deletes while the files write none without
// -allow-empty, more deletes than -max-deletes), or "" when it may.
std::string refusal(const SyncRequest& request, const Plan& plan, const WantedState& wanted);

// "1 change", "2 changes": a count and its noun.
std::string counted(size_t n, const std::string& noun);

// Applies the run's plan (applyChanges), fenced by the run's lock when it holds one; another
// writer's change of a planned key ends the run: throws Error naming it.
void applyPlan(const Config& config, const SyncRequest& request, SyncRun* run);

// Writes a note (a line for information, not a warning) on standard error; with `json` as a JSON line.
void tell(const std::string& note, bool json);

// The key that seals saved plans, from KEYLOOM_SYNC_PLAN_KEY; "" when it is not set, and then
// plans carry a checksum only. A variable set but empty is refused rather than taken for no key,
// since a secret missing from a CI job often arrives as an empty variable.
std::string planSealKey();

// Whether KEYLOOM_SYNC_REQUIRE_SEAL asks for sealed plans: "1" or "true" yes, unset, "", "0" or
// "false" no; any other value is refused (Error), so that a typing error never turns the check off.
bool sealRequiredByEnvironment();

// The id of the cluster the run read, 0 when it read nothing.
uint64_t clusterIdOf(const SyncRun& run);

// Ends a run asked to stop while it waited for the lock: nothing was read or written. Returns its status, 0.
int stoppedWaiting(SyncRun* run);

// The top-level paths of the wanted keys, each once (a key's pairs are mostly next to each other).
std::vector<std::string_view> wantedPaths(const WantedState& wanted);

// Takes the apply lock of the scope (or -lock's) for the top-level paths `paths` into run->lock,
// before the store is read. Throws Error naming the holder when -lock-timeout passes first. When
// request.stopDescriptor becomes readable during the wait, run->lock is left empty, marked stopped.
void takeRunLock(const Config& config, const SyncRequest& request, const std::vector<std::string_view>& paths,
                 SyncRun* run);

// Releases the apply lock, if one is held. Throws Error when the store cannot be reached.
void releaseRunLock(const Config& config, SyncRun* run);

// After a failed run that had begun to apply its plan: how much of it is in the store, ended by LF.
std::string appliedBeforeFailure(const SyncRun& run);
