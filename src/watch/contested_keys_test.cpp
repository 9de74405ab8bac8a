#include "contested_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;

// Judges a drift of `key` at `nowNs` and, when it is healed, counts the heal as written.
HealVerdict healWritten(ContestedKeys* contested, std::string_view key, int64_t nowNs) {
  HealVerdict verdict = judgeHeal(contested, key, nowNs);
  if (verdict == HealVerdict::Heal) countHeal(contested, key, nowNs);
  return verdict;
}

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
      {"a contested key stays contested during its cool-down",
       {0, 0, 0, 0, 0, 0, 59},
       {V::Heal, V::Heal, V::Heal, V::Heal, V::Heal, V::NowContested, V::Contested}},
  };
  for (const Case& c : cases) {
    ContestedKeys contested;
    std::vector<HealVerdict> got;
    for (int64_t s : c.seconds) got.push_back(healWritten(&contested, "/k", s * kSecond));
    EXPECT_EQ(got, c.verdicts) << c.what;
  }
}

TEST(ContestedKeys, KeysAreJudgedApartAndForgottenOnAFileChange) {
  ContestedKeys contested;
  for (int i = 0; i < 5; ++i) healWritten(&contested, "/a", i);
  EXPECT_EQ(healWritten(&contested, "/b", 5), HealVerdict::Heal);
  EXPECT_EQ(healWritten(&contested, "/a", 6), HealVerdict::NowContested);
  EXPECT_EQ(contestedCount(contested), 1u);
  forgetContests(&contested);
  EXPECT_EQ(contestedCount(contested), 0u);
  EXPECT_EQ(nextRetryNs(contested), -1);
  EXPECT_EQ(healWritten(&contested, "/a", 7), HealVerdict::Heal);
}

// Heals of ever new keys do not make the table grow past the keys healed within the last minute.
TEST(ContestedKeys, TableStaysAsLargeAsTheLastMinute) {
  ContestedKeys contested;
  size_t largest = 0;
  for (int64_t i = 0; i < 100'000; ++i) {
    healWritten(&contested, "/k" + std::to_string(i), i * kSecond / 100);  // 100 new keys a second
    largest = std::max(largest, contested.keys.size());
  }
  EXPECT_LT(largest, 3 * 6000 + 64);
}

// Heals that were not written (the lock held by another run, the store refusing) never make a key
// contested, however many.
TEST(ContestedKeys, OnlyWrittenHealsCount) {
  ContestedKeys contested;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(judgeHeal(&contested, "/k", i * kSecond), HealVerdict::Heal);
}

// The cool-downs of one key contested again and again: 1, 2, 4 ... minutes, up to an hour.
TEST(ContestedKeys, CoolDownsGrowToAnHour) {
  std::vector<int64_t> minutes;
  for (int64_t last = 0, i = 0; i < 9; ++i) minutes.push_back((last = nextCoolDown(last, kMinute)) / kMinute);
  EXPECT_EQ(minutes, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

// A contested key is healed again once its cool-down ended; contested again, it waits twice as long.
TEST(ContestedKeys, AContestedKeyIsRetriedAfterItsCoolDown) {
  ContestedKeys contested;
  int64_t now = 0;
  auto fight = [&] {  // five written heals and a sixth drift within the minute
    for (int i = 0; i < 5; ++i) healWritten(&contested, "/k", now += kSecond);
    return healWritten(&contested, "/k", now += kSecond);
  };
  ASSERT_EQ(fight(), HealVerdict::NowContested);
  EXPECT_EQ(nextRetryNs(contested), now + kMinute);
  EXPECT_TRUE(takeDueRetries(&contested, now + kMinute - 1).empty());
  EXPECT_EQ(healWritten(&contested, "/k", now + kMinute - 1), HealVerdict::Contested);
  now += kMinute;
  std::vector<ContestRetry> due = takeDueRetries(&contested, now);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].key, "/k");
  EXPECT_EQ(due[0].coolDownNs, kMinute);
  EXPECT_EQ(contestedCount(contested), 0u);
  EXPECT_EQ(nextRetryNs(contested), -1);
  ASSERT_EQ(fight(), HealVerdict::NowContested);
  EXPECT_EQ(nextRetryNs(contested), now + 2 * kMinute);
}

}  // namespace
