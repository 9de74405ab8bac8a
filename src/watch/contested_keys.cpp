#include "contested_keys.h"

#include <algorithm>

namespace {

// True when every heal of the ring lies within the window before `nowNs`.
bool ringFullWithinWindow(const ContestedKeys::Heals& heals, int64_t nowNs) {
  if (heals.count < kHealsBeforeContested) return false;
  int64_t oldest = heals.times[heals.next];  // the slot about to be overwritten holds the oldest heal
  return nowNs - oldest < kContestWindowNs;
}

// The monotonic time of the key's last heal.
int64_t lastHeal(const ContestedKeys::Heals& heals) {
  return heals.times[(heals.next + kHealsBeforeContested - 1) % kHealsBeforeContested];
}

// Drops keys not contested whose last heal is older than the window, once the table has doubled
// since the last sweep: the cost spreads over the heals, and the table stays as large as the keys
// healed within a minute.
void sweep(ContestedKeys* contested, int64_t nowNs) {
  if (contested->keys.size() < 2 * contested->sizeAfterSweep + 64) return;
  std::erase_if(contested->keys, [nowNs](const auto& entry) {
    return !entry.second.contested && nowNs - lastHeal(entry.second) >= kContestWindowNs;
  });
  contested->sizeAfterSweep = contested->keys.size();
}

}  // namespace

int64_t nextCoolDown(int64_t previous, int64_t first) {
  return previous == 0 ? first : std::min(2 * previous, std::max(first, kLastCoolDownNs));
}

HealVerdict judgeHeal(ContestedKeys* contested, std::string_view key, int64_t nowNs) {
  sweep(contested, nowNs);
  ContestedKeys::Heals& heals = contested->keys[std::string(key)];
  if (heals.contested) return HealVerdict::Contested;
  if (!ringFullWithinWindow(heals, nowNs)) return HealVerdict::Heal;
  heals.contested = true;
  heals.coolDownNs = nextCoolDown(heals.coolDownNs, contested->firstCoolDownNs);
  contested->retries.emplace(nowNs + heals.coolDownNs, std::string(key));
  return HealVerdict::NowContested;
}

void countHeal(ContestedKeys* contested, std::string_view key, int64_t nowNs) {
  ContestedKeys::Heals& heals = contested->keys[std::string(key)];
  heals.times[heals.next] = nowNs;
  heals.next = (heals.next + 1) % kHealsBeforeContested;
  if (heals.count < kHealsBeforeContested) ++heals.count;
}

int64_t nextRetryNs(const ContestedKeys& contested) {
  return contested.retries.empty() ? -1 : contested.retries.begin()->first;
}

std::vector<ContestRetry> takeDueRetries(ContestedKeys* contested, int64_t nowNs) {
  std::vector<ContestRetry> due;
  while (!contested->retries.empty() && contested->retries.begin()->first <= nowNs) {
    auto node = contested->retries.extract(contested->retries.begin());
    ContestedKeys::Heals& heals = contested->keys[node.value().second];
    heals.contested = false;
    heals.count = 0;
    heals.next = 0;
    heals.times[kHealsBeforeContested - 1] = nowNs;  // the last heal as the sweep sees it: the retry
    due.push_back({std::move(node.value().second), heals.coolDownNs});
  }
  return due;
}

size_t contestedCount(const ContestedKeys& contested) { return contested.retries.size(); }

void forgetContests(ContestedKeys* contested) {
  contested->keys.clear();
  contested->retries.clear();
  contested->sizeAfterSweep = 0;
}
