#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// One line of a unified diff: kept (' '), removed ('-') or added ('+'), without its line feed.
struct DiffLine {
  char mark;
  std::string_view text;
  bool lineFeed;  // the line ends with LF in its text; only a text's last line may not
};

// A run of changed lines with the unchanged lines around them, numbered from 1 as unified diffs
// number them (a side with no lines starts at the line before the hunk).
struct DiffHunk {
  size_t oldStart = 0, oldCount = 0, newStart = 0, newCount = 0;
  std::vector<DiffLine> lines;
};

// The most lines x lines compared one by one after the common first and last lines are set aside;
// beyond it the lines between are shown as all removed, then all added, so that the cost stays
// bounded for huge values.
constexpr size_t kMaxDiffCells = 1'000'000;

// The hunks that turn the lines of `old` into those of `now`, with `context` unchanged lines
// around each change; none when the lines are equal. A line is a text up to and including LF.
std::vector<DiffHunk> lineDiff(std::string_view old, std::string_view now, size_t context = 3);

// A run in which two one-line texts differ: old[oldBegin, oldEnd) became now[newBegin, newEnd).
struct DiffSpan {
  size_t oldBegin, oldEnd, newBegin, newEnd;
};

// The most words removed or added that wordDiff tells apart one by one; beyond it, or beyond about
// kMaxDiffCells x 10 steps, everything between the common start and end is one span.
constexpr size_t kMaxWordEdits = 1000;

// The spans in which `now` differs from `old`, compared as words and JSON tokens: runs of letters,
// digits, '_' and non-ASCII bytes, runs of blanks, and each other byte alone; in ascending order,
// none when the texts are equal. A shortest edit script (Myers), so a few changes in a long value
// cost about the value's length.
std::vector<DiffSpan> wordDiff(std::string_view old, std::string_view now);
