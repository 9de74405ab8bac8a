#include "contested_keys.h"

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

HealVerdict judgeHeal(ContestedKeys* contested, std::string_view key, int64_t nowNs) {
  sweep(contested, nowNs);
  ContestedKeys::Heals& heals = contested->keys[std::string(key)];
  if (heals.contested) return HealVerdict::Contested;
  if (ringFullWithinWindow(heals, nowNs)) {
    heals.contested = true;
    return HealVerdict::NowContested;
  }
  heals.times[heals.next] = nowNs;
  heals.next = (heals.next + 1) % kHealsBeforeContested;
  if (heals.count < kHealsBeforeContested) ++heals.count;
  return HealVerdict::Heal;
}

void forgetContests(ContestedKeys* contested) {
  contested->keys.clear();
  contested->sizeAfterSweep = 0;
}
