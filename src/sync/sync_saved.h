#pragma once

#include "config.h"
#include "sync.h"

// The -plan run: the saved plan shown, then, unless it is a dry run, applied under the lock when
// none of its keys moved. A plan whose result the store holds already is reported so, with status
// 0 also for a dry run: applying it would change nothing. Returns the exit status as syncStore
// does; throws Error when the saved plan is refused, stale or read on another cluster, and when the
// lock is not taken within -lock-timeout.
int applySavedPlan(const Config& config, const SyncRequest& request, SyncRun* run);
