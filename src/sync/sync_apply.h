#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "config.h"
#include "plan_output.h"
#include "sync_plan.h"

// Applies `plan`, read at store revision `revision`, in walk order, in transactions of at most
// kMaxWritesPerTxn writes (fewer by `fence`'s keys: each takes one compare) and
// kMaxTxnBytes as sent (a single larger write goes alone), each write guarded by the revision of
// its key as read; *applied counts what is in the store as planned. When `stopRequested` says so
// before the first transaction or between two, the rest is left unwritten and applied->stopped set. Returns "" when every
// transaction was written; when another writer changed a planned key since, that transaction and
// the rest are not written and the text names the key. Throws Error on any other failure.
std::string applyChanges(const Config& config, const Plan& plan, int64_t revision, const WriteFence& fence,
                         ApplyProgress* applied, const std::function<bool()>& stopRequested = {});

// The most writes in one transaction: etcd's default limit on a transaction's operations (128),
// each write taking one compare and one operation.
constexpr size_t kMaxWritesPerTxn = 128;

// The most bytes one transaction's request may take as sent: below etcd's default limit on a
// request (1.5 MiB) with room for the store's own framing, and below the client's limit on a
// message (2 MiB).
constexpr size_t kMaxTxnBytes = 1536 * 1024 - 16 * 1024;
