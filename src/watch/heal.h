#pragma once

#include <vector>

#include "plan_output.h"
#include "sync_plan.h"
#include "watch_state.h"

// The heal of drift: reported and, unless a dry run, written in guarded transactions under the
// apply lock, leaving out contested keys and the deletes the safe defaults refuse.

// Reports the differences and, unless a dry run, heals them in guarded transactions under the
// apply lock, taken for this heal only (holding it for the whole watch would shut out every other
// apply of the scope), leaving out keys that another writer keeps changing. Throws Error when the
// store cannot be reached or the lock not taken.
void heal(Watcher* w, const std::vector<Change>& drift);

// Counts the changes of `plan` that an apply wrote (`applied`, in plan order) as drift found and
// healed since `driftSeenNs`: the first apply of a watcher that took the scope over heals too.
void noteAppliedHeals(const Plan& plan, const ApplyProgress& applied, int64_t driftSeenNs);
