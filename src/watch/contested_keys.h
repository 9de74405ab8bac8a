#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// A key healed this many times within kContestWindowNs is contested: another writer keeps changing
// it, and healing it again at once would only go on fighting that writer.
constexpr size_t kHealsBeforeContested = 5;
constexpr int64_t kContestWindowNs = 60'000'000'000;

// A contested key is healed again after a cool-down: the first is kFirstCoolDownNs, each next time
// the same key is contested again twice the last, up to kLastCoolDownNs.
constexpr int64_t kFirstCoolDownNs = 60'000'000'000;
constexpr int64_t kLastCoolDownNs = 3'600'000'000'000;

// What to do with a key that drifted from the file.
enum class HealVerdict {
  Heal,           // heal it (countHeal counts it once it was written)
  NowContested,   // it was healed kHealsBeforeContested times within the window: report it, heal it after a cool-down
  Contested,      // contested and cooling down: leave it alone, silently
};

// The recent written heals of each key, and the contested keys with the time each is healed again.
// Keys whose heals all lie outside the window are dropped from time to time, so that the table
// holds only the keys healed within the last minute and the contested ones.
struct ContestedKeys {
  struct Heals {
    std::array<int64_t, kHealsBeforeContested> times{};  // monotonic times of the last heals, a ring
    size_t count = 0;                                    // heals noted, up to kHealsBeforeContested
    size_t next = 0;                                     // the ring's slot of the next heal
    bool contested = false;
    int64_t coolDownNs = 0;  // the cool-down of its last contest; 0: never contested
  };
  std::unordered_map<std::string, Heals> keys;
  std::set<std::pair<int64_t, std::string>> retries;  // the contested keys by the end of their cool-down
  size_t sizeAfterSweep = 0;  // the table's size after the last sweep of old entries
  int64_t firstCoolDownNs = kFirstCoolDownNs;  // the first cool-down (shorter only in tests)
};

// A contested key whose cool-down ended: it is healed again as any other key.
struct ContestRetry {
  std::string key;
  int64_t coolDownNs;  // the cool-down that ended
};

// Decides whether `key`, drifted at `nowNs`, is healed; a key that becomes contested gets its
// cool-down here. Counts nothing: a heal counts once it was written (countHeal).
HealVerdict judgeHeal(ContestedKeys* contested, std::string_view key, int64_t nowNs);

// Counts a heal of `key` that was written at `nowNs`.
void countHeal(ContestedKeys* contested, std::string_view key, int64_t nowNs);

// The cool-down after `previous` (0: the first contest): `first`, then twice the last, up to
// kLastCoolDownNs.
int64_t nextCoolDown(int64_t previous, int64_t first);

// The monotonic time the next cool-down ends, -1 when no key is contested.
int64_t nextRetryNs(const ContestedKeys& contested);

// Takes the contested keys whose cool-down ended by `nowNs`: they are no longer contested, their
// heals are counted afresh, and a new contest of the same key gets a longer cool-down.
std::vector<ContestRetry> takeDueRetries(ContestedKeys* contested, int64_t nowNs);

// How many keys are contested now.
size_t contestedCount(const ContestedKeys& contested);

// Forgets every heal and every contested key: the file changed, so each key gets a new chance.
void forgetContests(ContestedKeys* contested);
