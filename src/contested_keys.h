#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// A key healed this many times within kContestWindowNs is contested: another writer keeps changing
// it, and healing it again would only go on fighting that writer.
constexpr size_t kHealsBeforeContested = 5;
constexpr int64_t kContestWindowNs = 60'000'000'000;

// What to do with a key that drifted from the file.
enum class HealVerdict {
  Heal,           // heal it (the heal is counted)
  NowContested,   // it was healed kHealsBeforeContested times within the window: report it, heal no more
  Contested,      // reported as contested before: leave it alone, silently
};

// The recent heals of each key and the keys given up on, for one run of the watch. Keys whose
// heals all lie outside the window are dropped from time to time, so that the table holds only
// the keys healed within the last minute and the contested ones.
struct ContestedKeys {
  struct Heals {
    std::array<int64_t, kHealsBeforeContested> times{};  // monotonic times of the last heals, a ring
    size_t count = 0;                                    // heals noted, up to kHealsBeforeContested
    size_t next = 0;                                     // the ring's slot of the next heal
    bool contested = false;
  };
  std::unordered_map<std::string, Heals> keys;
  size_t sizeAfterSweep = 0;  // the table's size after the last sweep of old entries
};

// Decides whether `key`, drifted at `nowNs`, is healed, and counts the heal when it is.
HealVerdict judgeHeal(ContestedKeys* contested, std::string_view key, int64_t nowNs);

// Forgets every heal and every contested key: the file changed, so each key gets a new chance.
void forgetContests(ContestedKeys* contested);
