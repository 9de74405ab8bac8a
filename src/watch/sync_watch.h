#pragma once

#include "config.h"
#include "election.h"
#include "file_io.h"
#include "file_watch.h"
#include "sync.h"

// What a long-running keyloom-sync listens to besides the store, set up before its first plan so
// that a signal or a change of the file during it is not missed.
struct WatchInputs {
  FileDescriptor signals;  // SIGTERM, SIGINT and SIGHUP (watchSignals)
  FileWatch files;         // the bootstrap files' directories
};

// Sets up the inputs: blocks the signals before any thread starts, and watches the directories of
// `files`. Throws Error when either cannot be set up.
WatchInputs watchInputs(const std::vector<std::string>& files);

// Keeps the store as the file says after syncStore's first run (`run`): watches every range that
// run read from the revision it read at, reports each event that makes the store differ from the
// file and, unless a dry run, heals it with a guarded transaction of just the difference; reads the
// file again when it changes on disk or SIGHUP comes; outlives a lost store, reconnecting with
// backoff. Waits in poll(2) without a timeout while nothing happens. Returns 0 when SIGTERM or
// SIGINT comes, after the transaction in flight.
// With `election`, heals only while it is the active watcher; returns kDemoted when it lost that
// place (its lease or key is gone).
int watchStore(const Config& config, const SyncRequest& request, SyncRun* run, WatchInputs* inputs,
               Election* election = nullptr);

// watchStore's status when the watcher lost its place among the scope's watchers.
constexpr int kDemoted = -1;
