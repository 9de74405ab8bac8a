#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What -watch tells those who run it over HTTP: Prometheus metrics at /metrics, liveness at
// /healthz and readiness at /readyz. Until serveMetrics succeeds every note below costs a branch
// and nothing is served, so the watch calls them unconditionally.

// The role of this replica, which the readiness check names: the one that heals, or one that
// waits to take over.
enum class ServiceRole { Active, Standby };

// Starts serving on `address` (HOST:PORT; HOST an IP address or a name; PORT 1 to 65535) in
// threads of the server's own, which take no signals. /healthz calls the run stuck once one turn
// of the watch's loop has taken longer than `stallLimitNs`. Returns "" once it listens, otherwise
// the option error naming the address (a malformed address, a name that does not resolve, a port
// in use). Called once, before the run reads or writes anything.
std::string serveMetrics(const std::string& address, int64_t stallLimitNs);

// The watch's loop waits for something to happen.
void noteLoopWaiting();

// The watch's loop works on what happened, since `nowNs` (monotonic).
void noteLoopBusy(int64_t nowNs);

// `keys` keys were found drifted from the files.
void noteDrift(size_t keys);

// A heal was written: its added, changed and deleted keys, and the monotonic time (ns) the
// drift was seen, for the heal's duration.
void noteHealed(size_t added, size_t changed, size_t deleted, int64_t driftSeenNs);

// A heal could not be written (the store failed during it, or its lock could not be taken).
void noteHealFailed();

// How many keys are given up on as contested now.
void noteContestedKeys(size_t keys);

// The store answered.
void noteStoreUp();

// The store could not be reached, for `reason`; the replica is not ready until noteStoreUp. The
// first such note after the store answered counts an outage.
void noteStoreDown(const std::string& reason);

// The files could not be read or used, for `reason`; the replica is not ready until noteFilesGood.
void noteFileError(const std::string& reason);

// The files in force were read well.
void noteFilesGood();

// A pass that makes the store match the files (the first apply, a heal, a new read of the store)
// ended now; never noted in a dry run.
void noteReconciled();

// An apply lock was waited for this long (ns).
void noteLockWait(int64_t waitedNs);

// The first apply is done: the replica can be ready.
void noteFirstApplyDone();

// This replica's role from now on (keyloom_sync_active: 1 while active).
void noteRole(ServiceRole role);

// The run is stopping: neither alive nor ready from now on.
void noteStopping();
