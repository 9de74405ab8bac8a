#pragma once

#include <cstdint>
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
  bool json = false;       // the plan and outcome as one JSON document instead of lines
  PlanStyle style;         // how plan lines are written
  bool allowEmpty = false; // apply deletes although the files write no key
  int64_t maxDeletes = -1; // the most keys an apply may delete; -1: no limit
  std::string out;         // the file to save the plan in, "" for none
  std::string planFile;    // the saved plan to apply instead of reading `files`, "" for none
  std::string lockPath;    // where the apply lock lives instead of the scope, "" for the scope
  Duration lockTimeout = 0;  // how long an apply waits for the lock
};

// Everything a run read and decided, kept by the caller so that a failed run can still report its
// plan and how far it got. The plan's texts are views into the trees and the ranges held here.
struct SyncRun {
  std::vector<YamlTree> trees;  // the bootstrap files' trees: the values' texts
  WantedState wanted;          // what the files want, in walk order
  std::vector<std::string> warnings;  // what the run warned of (entries without a value)
  std::vector<RangeResult> ranges;  // what the store holds in the ranges read
  std::vector<std::vector<int64_t>> modRevisions;  // per range, each pair's revision of its last change
  int64_t revision = 0;        // the store revision the plan was read at
  Plan plan;
  bool planned = false;        // the plan is complete
  bool applying = false;       // writing has begun
  ApplyProgress applied;       // the changes known to be in the store as planned, and the transactions
  size_t unknown = 0;          // changes of a transaction whose outcome could not be told
  SavedPlan saved;             // the saved plan applied (-plan): the plan's texts
  HeldLock lock;               // the apply lock while it is held
};

// The keyloom-sync job: reads what the files want exactly as provisioning reads each, reads the
// store's part of it at one revision, prints the plan (lines, or nothing yet with `json`), saves it
// with `out` and, unless `dryRun`, applies it in guarded transactions, holding the scope's lock
// from the read to the last write. With `planFile` it applies that saved plan instead, when none
// of its keys moved since the plan read them (a dry run: says whether it still applies). Returns
// the exit status: 0 when the store matches the files (after applying), 1 for a dry run that found
// differences. Throws Error on failure, also when the plan is refused, stale, or cannot be shown in
// full, and when the lock is not taken within `lockTimeout`.
int syncStore(const Config& config, const SyncRequest& request, SyncRun* run);

// What the run did, for the JSON document; `error` is the failure's text, "" for a run that completed.
RunOutcome runOutcome(const SyncRequest& request, const SyncRun& run, const std::string& error);

// After a failed run that had begun to apply its plan: how much of it is in the store, ended by LF.
std::string appliedBeforeFailure(const SyncRun& run);

// The most writes in one transaction: etcd's default limit on a transaction's operations (128),
// each write taking one compare and one operation.
constexpr size_t kMaxWritesPerTxn = 128;

// The most bytes one transaction's request may take as sent: below etcd's default limit on a
// request (1.5 MiB) with room for the store's own framing, and below the client's limit on a
// message (2 MiB).
constexpr size_t kMaxTxnBytes = 1536 * 1024 - 16 * 1024;
