#include "heal.h"

#include <algorithm>

#include "metrics.h"
#include "retry.h"
#include "say.h"
#include "scope_lock.h"
#include "sync_apply.h"

namespace {

// Notes a heal that could not be written (`why`) and when it is tried again: after a pause that
// doubles with each heal not written in a row.
void healLater(Watcher* w, const std::string& why) {
  w->healBackoffNs = w->healBackoffNs == 0 ? kFirstBackoffNs : std::min(2 * w->healBackoffNs, kMaxBackoffNs);
  w->healRetryAtNs = monotonicNowNs() + w->healBackoffNs;
  noteHealFailed();
  say(notHealedLine(w->report, logTimestamp(), why, w->healBackoffNs), IfUnwritten::Drop);
}

// Takes the apply lock for a heal. When another run holds it past -lock-timeout (or the store
// refuses the lock), the heal is reported and tried again later. False when the lock is not held:
// not taken, or a stop came while waiting.
bool takeHealLock(Watcher* w) {
  int64_t askedNs = monotonicNowNs();
  std::string error = failureOf([&] { takeRunLock(w->config, w->request, wantedPaths(w->run->wanted), w->run); });
  noteLockWait(monotonicNowNs() - askedNs);
  if (!error.empty()) healLater(w, error);
  return error.empty() && !w->run->lock.stopped;
}

// Counts the heals of `plan` that were written (applied->changes, in plan order) toward contests.
void countWrittenHeals(Watcher* w, const Plan& plan, const ApplyProgress& applied, int64_t nowNs) {
  for (size_t i = 0; i < applied.changes && i < plan.changes.size(); ++i)
    countHeal(&w->contests, plan.changes[i].key, nowNs);
  if (applied.changes > 0) w->healBackoffNs = 0;
}

// The contested verdict on each change of `drift`, in its order (judgeHeal at `nowNs`); the count
// of contested keys is noted for the metrics.
std::vector<HealVerdict> judgeDrift(Watcher* w, const std::vector<Change>& drift, int64_t nowNs) {
  std::vector<HealVerdict> verdicts;
  for (const Change& change : drift) verdicts.push_back(judgeHeal(&w->contests, change.key, nowNs));
  noteContestedKeys(contestedCount(w->contests));
  return verdicts;
}

// Reports the changes of `drift` that are not left alone as contested, each followed by its
// contested line when it just became contested.
void reportDrift(const Watcher& w, const std::string& time, const std::vector<Change>& drift,
                 const std::vector<HealVerdict>& verdicts) {
  std::string lines;
  for (size_t i = 0; i < drift.size(); ++i) {
    if (verdicts[i] == HealVerdict::Contested) continue;
    lines += driftLines(w.report, time, {drift[i]}, w.fileChanged);
    if (verdicts[i] == HealVerdict::NowContested)
      lines += contestedLine(w.report, time, drift[i], wantedPlace(w, drift[i].key),
                             w.contests.keys.at(std::string(drift[i].key)).coolDownNs);
  }
  say(lines, IfUnwritten::Drop);
}

// The plan of the changes of `drift` whose verdict is to heal them now.
Plan healPlan(const std::vector<Change>& drift, const std::vector<HealVerdict>& verdicts) {
  std::vector<Change> healed;
  for (size_t i = 0; i < drift.size(); ++i)
    if (verdicts[i] == HealVerdict::Heal) healed.push_back(drift[i]);
  return planOf(std::move(healed));
}

// The safe defaults of an apply hold for each heal too: when they refuse `plan`, the refusal is
// reported and its deletes are left out, to wait while they are refused.
Plan withoutRefused(const Watcher& w, const std::string& time, Plan plan) {
  std::string why = refusal(w.request, plan, w.run->wanted);
  if (why.empty()) return plan;
  say(refusedLine(w.report, time, why), IfUnwritten::Drop);
  std::erase_if(plan.changes, [](const Change& c) { return c.kind == ChangeKind::Delete; });
  return planOf(std::move(plan.changes));
}

// Writes the heal `plan` under the apply lock the caller took, then lets the lock go; reports what
// was written and counts it toward contests (heals judged at `nowNs`). A guard that does not hold
// means a key changed again since: that is reported and the store's part is read again.
void applyHeal(Watcher* w, const Plan& plan, int64_t nowNs) {
  ApplyProgress applied;
  w->healing = true;
  std::string conflict = applyChanges(w->config, plan, w->revision, w->run->lock.fence, &applied,
                                      w->request.stopRequested);
  releaseRunLock(w->config, w->run);
  w->healing = false;
  countWrittenHeals(w, plan, applied, nowNs);
  if (applied.changes > 0) {
    // A guard that failed stops the heal after the changes before it.
    Plan partial;
    const Plan& done = conflict.empty() ? plan
                                        : (partial = planOf({plan.changes.begin(),
                                                             plan.changes.begin() + std::min(applied.changes, plan.changes.size())}));
    noteHealed(done.added, done.changed, done.deleted, nowNs);
    say(healedLine(w->report, logTimestamp(), applied), IfUnwritten::Drop);
  }
  if (!conflict.empty()) {
    say(raceLine(w->report, logTimestamp(), conflict), IfUnwritten::Drop);
    w->watch.reset();
    w->rescanDue = true;
  }
}

}  // namespace

void heal(Watcher* w, const std::vector<Change>& drift) {
  if (drift.empty() || !mayHeal(*w)) return;
  noteDrift(drift.size());
  std::string time = logTimestamp();
  if (w->request.dryRun) {
    say(driftLines(w->report, time, drift, w->fileChanged), IfUnwritten::Drop);
    return;
  }
  int64_t now = monotonicNowNs();
  std::vector<HealVerdict> verdicts = judgeDrift(w, drift, now);
  reportDrift(*w, time, drift, verdicts);
  Plan plan = withoutRefused(*w, time, healPlan(drift, verdicts));
  if (plan.changes.empty()) return;
  if (!takeHealLock(w)) return;  // tried again later, or the loop ends the run on the stop
  applyHeal(w, plan, now);
}

void noteAppliedHeals(const Plan& plan, const ApplyProgress& applied, int64_t driftSeenNs) {
  if (plan.writes() > 0) noteDrift(plan.writes());
  size_t counts[3] = {0, 0, 0}, left = applied.changes;  // added, changed, deleted
  for (const Change& change : plan.changes) {
    if (left == 0) break;
    if (change.kind == ChangeKind::Keep) continue;
    --left;
    ++counts[change.kind == ChangeKind::Add ? 0 : change.kind == ChangeKind::Change ? 1 : 2];
  }
  if (applied.changes > 0) noteHealed(counts[0], counts[1], counts[2], driftSeenNs);
}
