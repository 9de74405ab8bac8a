#include "key_order.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quote.h"

namespace {

// Expects every key of `keys` to come before every later one, and never after it.
void expectOrdered(const std::vector<std::string>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) {
      EXPECT_TRUE(keyLess(keys[i], keys[j])) << quoted(keys[i]) << " before " << quoted(keys[j]);
      EXPECT_FALSE(keyLess(keys[j], keys[i])) << quoted(keys[j]) << " not before " << quoted(keys[i]);
    }
  }
}

TEST(KeyOrderTest, FollowsTheWorkedOrderings) {
  const std::vector<std::vector<std::string>> orderings = {
    {"a1", "a2", "a10"},
    {"A", "B", "a", "b", "z", "\u00e9"},
    {"1", "9", "10", "100"},
    {"a", "a-", "a.", "a_", "a1", "ab"},
    {"1", "1a", "1-", "11"},
    {"node9", "node09", "node009", "node10"},
    {"103", "1002"},
    {"", " ", "\xff", "0", "A"},
    {"a1", "a9", "a10", "a29"},
  };
  for (const auto& keys : orderings)
    expectOrdered(keys);
}

TEST(KeyOrderTest, OrdersEdgeCasesOfLettersDigitsAndBytes) {
  const std::vector<std::vector<std::string>> orderings = {
    // Letters outside ASCII by code point; other characters outside ASCII, digits of other
    // scripts among them, count 0 like punctuation and compare by code point.
    {"a\u00e9", "a\u0436", "a\u65e5"},
    {"a-", "a\u0663", "a\u2013", "a1", "aZ", "a\u00aa"},
    // After a digit a letter comes first, and non-ASCII letters count as letters.
    {"1\u00e9", "1-", "10"},
    // Runs far past 64 bits compare by their value, then by fewer digits.
    {"x" + std::string(30, '9'), "x1" + std::string(30, '0'), "x01" + std::string(30, '0'),
     "x1" + std::string(29, '0') + "1"},
    {"x1" + std::string(25, '0') + "5", "x1" + std::string(24, '0') + "10"},
    // Equal code points from different bytes: an invalid byte reads as U+FFFD, so the raw bytes
    // decide, lower first.
    {"a\xef\xbf\xbd", "a\xfe", "a\xff", "a\xff" "b"},
    {"\xc3\xa9", "\xc3\xa9\xff", "\xc3\xa9\xff\xff"},
    {"\xc3\x41", "\xc3\xa9"},
  };
  for (const auto& keys : orderings)
    expectOrdered(keys);
}

TEST(KeyOrderTest, IsAStrictTotalOrderOnAMixedSample) {
  const std::vector<std::string> pieces = {
    "0", "1", "9", "a", "B", "-", "\u00e9", "\u0663", "\xff", "\xef\xbf\xbd", "\xc3", "00",
  };
  std::set<std::string> unique = {"", "x" + std::string(20, '9'), "x1" + std::string(20, '0')};
  for (const std::string& p : pieces) {
    for (const std::string& q : pieces) {
      for (const std::string& r : pieces) {
        unique.insert(p);
        unique.insert(p + q);
        unique.insert(p + q + r);
      }
    }
  }
  std::vector<std::string> keys(unique.begin(), unique.end());
  for (const std::string& key : keys)
    EXPECT_FALSE(keyLess(key, key)) << quoted(key);
  // Insertion sort needs nothing of the order to finish. If afterwards every key comes before
  // every later key and never after it, the order is asymmetric and transitive on the sample.
  for (size_t i = 1; i < keys.size(); ++i) {
    for (size_t j = i; j > 0 && keyLess(keys[j], keys[j - 1]); --j)
      std::swap(keys[j], keys[j - 1]);
  }
  size_t failures = 0;
  for (size_t i = 0; i < keys.size() && failures < 10; ++i) {
    for (size_t j = i + 1; j < keys.size() && failures < 10; ++j) {
      if (!keyLess(keys[i], keys[j]) || keyLess(keys[j], keys[i])) {
        ++failures;
        ADD_FAILURE() << quoted(keys[i]) << " and " << quoted(keys[j]) << " are out of order";
      }
    }
  }
}

}  // namespace
