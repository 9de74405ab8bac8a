#include "sync_apply.h"

#include <algorithm>

#include "error.h"
#include "plan_output.h"
#include "retry.h"
#include "store.h"
#include "sync.h"

namespace {

// The write that a change of the plan makes, guarded by the revision the plan read.
GuardedWrite writeOf(const Change& change) {
  return {change.key, change.value, change.kind == ChangeKind::Delete, change.modRevision};
}

// True when the key is now as the write would leave it, such as after an earlier attempt of the
// same transaction that was applied although its answer was lost.
bool alreadyWritten(const GuardedWrite& write, const TxnOutcome::KeyState& now) {
  return write.remove ? !now.present : now.present && now.value == write.value;
}

// True when the key still has the revision the plan read: nobody, the run included, wrote it since.
bool untouched(const GuardedWrite& write, const TxnOutcome::KeyState& now) {
  return write.expectedModRevision == (now.present ? now.modRevision : 0);
}

// What a transaction's keys show about it, when its answer did not say: how many are now as
// planned, and the first key another writer changed since the plan read it (-1: none).
struct Settlement {
  size_t asPlanned = 0;
  ptrdiff_t changedByOther = -1;
  bool allUntouched = true;  // no key was written since the plan read it: the transaction was not applied
};

Settlement settle(const std::vector<GuardedWrite>& writes, const std::vector<TxnOutcome::KeyState>& now) {
  Settlement s;
  ptrdiff_t writtenByOther = -1;  // a key another writer set to the planned value
  bool anyUntouched = false;
  for (size_t i = 0; i < writes.size(); ++i) {
    bool same = untouched(writes[i], now[i]);
    anyUntouched |= same;
    s.allUntouched &= same;
    if (alreadyWritten(writes[i], now[i])) {
      ++s.asPlanned;
      if (writtenByOther < 0) writtenByOther = static_cast<ptrdiff_t>(i);
    } else if (!same && s.changedByOther < 0) {
      s.changedByOther = static_cast<ptrdiff_t>(i);
    }
  }
  // A transaction is all or nothing: with a key left as the plan read it, it was not applied, and
  // the keys found as planned were written so by someone else, which is what made its guard fail.
  if (s.changedByOther < 0 && anyUntouched && s.asPlanned > 0) s.changedByOther = writtenByOther;
  return s;
}

// What stopped a transaction whose key another writer changed since the plan read it at `revision`.
std::string conflict(const GuardedWrite& write, const TxnOutcome::KeyState& now, int64_t revision) {
  const char* what = write.expectedModRevision == 0 ? "was created"
                     : !now.present                 ? "was deleted"
                                                    : "was changed";
  return shownKey(write.key) + " " + what + " in the store by another writer after the plan read it at revision " +
         std::to_string(revision);
}

// The text of a single write that the store refuses for its size.
Error tooLargeWrite(const GuardedWrite& write, const std::string& refusal) {
  return Error(shownKey(write.key) + ": the write of " + counted(guardedWriteBytes(write), "byte") +
               " is more than the store takes in one request (" + refusal + ")");
}

// A transaction's keys as a report names them: the key, or the first and last in byte order.
std::string writesText(const std::vector<GuardedWrite>& writes) {
  if (writes.size() == 1) return "writing " + shownKey(writes.front().key);
  auto [low, high] = std::minmax_element(writes.begin(), writes.end(),
                                         [](const GuardedWrite& a, const GuardedWrite& b) { return a.key < b.key; });
  return "writing " + std::to_string(writes.size()) + " keys from " + shownKey(low->key) + " to " + shownKey(high->key);
}

// How often a transaction whose answer was lost, and which was found not applied, is sent again.
constexpr int kResends = 3;

// Writes one batch in as many transactions as the store takes: a transaction refused for its size
// is split in halves, down to single writes, whose refusal is the run's failure. A transaction
// whose answer was lost is settled by reading its keys: sent again when it was not applied,
// counted when it was. Returns "", or the conflict when another writer came between.
std::string applyBatch(const Config& config, const std::vector<GuardedWrite>& writes, const WriteFence& fence,
                       int64_t revision, ApplyProgress* applied, size_t* writesPerTxn) {
  int resends = 0;
  for (size_t start = 0; start < writes.size();) {
    size_t count = std::min(*writesPerTxn, writes.size() - start);
    std::vector<GuardedWrite> txn(writes.begin() + start, writes.begin() + start + count);
    std::string subject = writesText(txn);
    TxnOutcome outcome =
        storeGuardedTxn(config.client, txn, fence, deadlineAfter(config.timeout, "the transaction " + subject), subject);
    if (outcome.result == TxnOutcome::Result::TooLarge) {
      if (count == 1) throw tooLargeWrite(txn.front(), outcome.refusal);
      *writesPerTxn = count / 2;
      continue;
    }
    if (outcome.result == TxnOutcome::Result::Unanswered) {
      std::vector<std::string_view> keys;
      for (const GuardedWrite& w : txn) keys.push_back(w.key);
      applied->unknown = count;  // until its keys are read
      outcome.now = storeKeyStates(config.client, keys,
                                   deadlineAfter(config.timeout, "reading the keys of a transaction whose answer was lost"));
      applied->unknown = 0;
    }
    if (outcome.result != TxnOutcome::Result::Applied) {
      Settlement s = settle(txn, outcome.now);
      if (outcome.result == TxnOutcome::Result::Unanswered && s.allUntouched) {
        if (++resends > kResends) throw Error(outcome.refusal);
        continue;
      }
      if (s.changedByOther >= 0) {
        applied->changes += s.asPlanned;
        return conflict(txn[s.changedByOther], outcome.now[s.changedByOther], revision);
      }
      if (s.asPlanned != count) throw Error("the store refused a transaction's guard although none of its keys changed");
    }
    ++applied->transactions;
    applied->changes += count;
    start += count;
    resends = 0;
  }
  return "";
}

}  // namespace

std::string applyChanges(const Config& config, const Plan& plan, int64_t revision, const WriteFence& fence,
                         ApplyProgress* applied, const std::function<bool()>& stopRequested) {
  if (stopRequested && stopRequested()) {
    applied->stopped = true;
    return "";
  }
  size_t writesPerTxn = kMaxWritesPerTxn - fence.keys.size();
  std::vector<GuardedWrite> batch;
  size_t batchBytes = 0;
  for (const Change& change : plan.changes) {
    if (change.kind == ChangeKind::Keep) continue;
    GuardedWrite write = writeOf(change);
    size_t bytes = guardedWriteBytes(write);
    if (!batch.empty() && (batch.size() >= writesPerTxn || batchBytes + bytes > kMaxTxnBytes)) {
      std::string stopped = applyBatch(config, batch, fence, revision, applied, &writesPerTxn);
      if (!stopped.empty()) return stopped;
      batch.clear();
      batchBytes = 0;
      if (stopRequested && stopRequested()) {
        applied->stopped = true;
        return "";
      }
    }
    batch.push_back(write);
    batchBytes += bytes;
  }
  return batch.empty() ? "" : applyBatch(config, batch, fence, revision, applied, &writesPerTxn);
}
