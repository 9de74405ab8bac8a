#include "contested_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Each case: the seconds at which one key drifts, and the verdict for each drift.
TEST(ContestedKeys, FiveHealsWithinAMinuteMakeAKeyContested) {
  using V = HealVerdict;
  struct Case {
    const char* what;
    std::vector<int64_t> seconds;
    std::vector<HealVerdict> verdicts;
  } cases[] = {
      {"five heals are made", {0, 1, 2, 3, 4}, {V::Heal, V::Heal, V::Heal, V::Heal, V::Heal}},
      {"the sixth within the minute is refused once, then silently",
       {0, 1, 2, 3, 4, 5, 6},
       {V::Heal, V::Heal, V::Heal, V::Heal, V::Heal, V::NowContested, V::Contested}},
      {"heals spread over more than a minute go on",
       {0, 20, 40, 59, 61, 75, 95},
       {V::Heal, V::Heal, V::Heal, V::Heal, V::Heal, V::Heal, V::Heal}},
      {"a contested key stays contested after the minute",
       {0, 0, 0, 0, 0, 0, 600},
       {V::Heal, V::Heal, V::Heal, V::Heal, V::Heal, V::NowContested, V::Contested}},
  };
  for (const Case& c : cases) {
    ContestedKeys contested;
    std::vector<HealVerdict> got;
    for (int64_t s : c.seconds) got.push_back(judgeHeal(&contested, "/k", s * kSecond));
    EXPECT_EQ(got, c.verdicts) << c.what;
  }
}

TEST(ContestedKeys, KeysAreJudgedApartAndForgottenOnAFileChange) {
  ContestedKeys contested;
  for (int i = 0; i < 5; ++i) judgeHeal(&contested, "/a", i);
  EXPECT_EQ(judgeHeal(&contested, "/b", 5), HealVerdict::Heal);
  EXPECT_EQ(judgeHeal(&contested, "/a", 6), HealVerdict::NowContested);
  forgetContests(&contested);
  EXPECT_EQ(judgeHeal(&contested, "/a", 7), HealVerdict::Heal);
}

// Heals of ever new keys do not make the table grow past the keys healed within the last minute.
TEST(ContestedKeys, TableStaysAsLargeAsTheLastMinute) {
  ContestedKeys contested;
  size_t largest = 0;
  for (int64_t i = 0; i < 100'000; ++i) {
    judgeHeal(&contested, "/k" + std::to_string(i), i * kSecond / 100);  // 100 new keys a second
    largest = std::max(largest, contested.keys.size());
  }
  EXPECT_LT(largest, 3 * 6000 + 64);
}

}  // namespace
