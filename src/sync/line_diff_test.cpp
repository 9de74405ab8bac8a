#include "line_diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The hunks in unified diff's notation, one line each, a line without its LF marked by "\".
std::string written(const std::vector<DiffHunk>& hunks) {
  std::string out;
  for (const DiffHunk& hunk : hunks) {
    out += "@@ -" + std::to_string(hunk.oldStart) + "," + std::to_string(hunk.oldCount) + " +" +
           std::to_string(hunk.newStart) + "," + std::to_string(hunk.newCount) + " @@\n";
    for (const DiffLine& line : hunk.lines) out += line.mark + std::string(line.text) + (line.lineFeed ? "\n" : "\\\n");
  }
  return out;
}

// "1\n2\n...\nn\n".
std::string numbered(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

TEST(LineDiff, WritesTheHunksOfUnifiedDiff) {
  struct Case {
    std::string old, now, hunks;
  };
  const Case cases[] = {
      {"a\nb\n", "a\nb\n", ""},
      {"a\nb\nc\n", "a\nB\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"", "x\n", "@@ -0,0 +1,1 @@\n+x\n"},
      {"x\n", "", "@@ -1,1 +0,0 @@\n-x\n"},
      {"a\nb", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\\\n+b\n"},  // only the last line feed differs
      {"a\r\nb\n", "a\nb\n", "@@ -1,2 +1,2 @@\n-a\r\n+a\n b\n"},
      // Three lines of context; changes further apart than twice that are hunks of their own.
      {numbered(20), "0\n" + numbered(20).replace(numbered(9).size(), 3, "X\n"),
       "@@ -1,3 +1,4 @@\n+0\n 1\n 2\n 3\n@@ -7,7 +8,7 @@\n 7\n 8\n 9\n-10\n+X\n 11\n 12\n 13\n"},
      {numbered(9), "A\n" + numbered(9).substr(2, 12) + "X\n" + numbered(9).substr(16),
       "@@ -1,9 +1,9 @@\n-1\n+A\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+X\n 9\n"},
      // A line moved: the longest common run of lines stays.
      {"a\nb\nc\nd\n", "b\nc\nd\na\n", "@@ -1,4 +1,4 @@\n-a\n b\n c\n d\n+a\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hunks, written(lineDiff(c.old, c.now))) << c.old << " → " << c.now;
}

TEST(LineDiff, ShowsHugeDifferencesAsOneBlockWithoutComparingEveryPair) {
  // 2,000 x 2,000 differing lines between a common first and last line exceed kMaxDiffCells.
  std::string old = "head\n", now = "head\n";
  for (int i = 0; i < 2000; ++i) {
    old += "o" + std::to_string(i) + "\n";
    now += (i == 1000 ? "o1000\n" : "n" + std::to_string(i) + "\n");
  }
  old += "tail\n";
  now += "tail\n";
  std::vector<DiffHunk> hunks = lineDiff(old, now);
  ASSERT_EQ(1u, hunks.size());
  EXPECT_EQ(2002u, hunks[0].oldCount);
  EXPECT_EQ(2002u, hunks[0].newCount);
  EXPECT_EQ("o0", hunks[0].lines[1].text);
  EXPECT_EQ('-', hunks[0].lines[1].mark);
  EXPECT_EQ('+', hunks[0].lines[2001].mark);  // all removed, then all added: o1000 is not matched
}

}  // namespace

namespace {

// The spans of wordDiff as "old→new" pairs of the texts' parts, joined by " | ".
std::string wordSpans(std::string_view old, std::string_view now) {
  std::string out;
  for (const DiffSpan& span : wordDiff(old, now)) {
    if (!out.empty()) out += " | ";
    out += std::string(old.substr(span.oldBegin, span.oldEnd - span.oldBegin)) + "→" +
           std::string(now.substr(span.newBegin, span.newEnd - span.newBegin));
  }
  return out;
}

}  // namespace

TEST(WordDiff, FindsEveryChangedWordOrToken) {
  const std::string filler(3000, 'x');
  struct Case {
    std::string old, now, spans;
  };
  const Case cases[] = {
      {"same", "same", ""},
      {"a b c", "a B c", "b→B"},
      {"timeout 30s", "timeout 31s", "30s→31s"},  // a whole word, not the byte
      {"{\"timeout\":30,\"x\":\"" + filler + "\",\"admin_token_ttl\":3600}",
       "{\"timeout\":31,\"x\":\"" + filler + "\",\"admin_token_ttl\":999999}", "30→31 | 3600→999999"},
      {"a,b,c", "a,c", "b,→"},
      {"a c", "a b c", "→b "},
      {"", "new words", "→new words"},
      {"é1 é2", "é1 é3", "é2→é3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.spans, wordSpans(c.old, c.now)) << c.old << " / " << c.now;
}

TEST(WordDiff, GivesUpOnTooManyEditsWithOneSpan) {
  std::string old, now;
  for (size_t i = 0; i < kMaxWordEdits; ++i) {
    old += "a" + std::to_string(i) + " ";
    now += "b" + std::to_string(i) + " ";
  }
  std::vector<DiffSpan> spans = wordDiff(old, now);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].oldBegin, 0u);
  EXPECT_EQ(spans[0].oldEnd, old.size() - 1);  // the last blank is common
}

// Over random texts of few distinct words, the spans turn old into now: what lies between them is
// the same in both, and each span's new part replaces its old part.
TEST(WordDiff, SpansRebuildTheNewText) {
  std::mt19937 random(7);
  const char* words[] = {"a", "bb", " ", ",", "\"", "é", "30", "  "};
  auto text = [&] {
    std::string out;
    for (int i = random() % 40; i > 0; --i) out += words[random() % 8];
    return out;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string old = text(), now = text();
    std::string rebuilt;
    size_t oldPos = 0, newPos = 0;
    for (const DiffSpan& span : wordDiff(old, now)) {
      ASSERT_LE(oldPos, span.oldBegin);
      ASSERT_EQ(old.substr(oldPos, span.oldBegin - oldPos), now.substr(newPos, span.newBegin - newPos));
      rebuilt += old.substr(oldPos, span.oldBegin - oldPos) + now.substr(span.newBegin, span.newEnd - span.newBegin);
      oldPos = span.oldEnd;
      newPos = span.newEnd;
    }
    rebuilt += old.substr(oldPos);
    EXPECT_EQ(now, rebuilt) << old;
  }
}
