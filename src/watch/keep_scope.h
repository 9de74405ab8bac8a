#pragma once

#include "config.h"
#include "sync.h"
#include "sync_watch.h"

// The watcher among the scope's replicas: the standby's wait and the election around the active
// loop (watchStore).

// keyloom-sync -watch: registers the watcher in its scope (unless a dry run) and, while another
// watcher is active, waits as standby; once active, runs syncStore's first plan and apply and then
// watchStore, and waits again when it loses its place. Returns 0 when SIGTERM or SIGINT comes,
// after giving up its place so that a standby takes over at once; otherwise as syncStore.
int keepScope(const Config& config, const SyncRequest& request, SyncRun* run, WatchInputs* inputs);
