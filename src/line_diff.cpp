#include "line_diff.h"

#include <algorithm>
#include <cstdint>

namespace {

// The lines of a text, each with its LF; a text ending in LF has no empty line after it.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// One step of the edit script: a line kept, removed from the old text or added from the new one.
struct Edit {
  char mark;
  size_t oldIndex, newIndex;  // the line's index in the old and new text (where it would go)
};

// The edit script of a[aBegin, aEnd) into b[bBegin, bEnd) from the longest common subsequence of
// lines, or all removed then all added when the table would exceed kMaxDiffCells.
void middleEdits(const std::vector<std::string_view>& a, size_t aBegin, size_t aEnd,
                 const std::vector<std::string_view>& b, size_t bBegin, size_t bEnd, std::vector<Edit>* edits) {
  const size_t n = aEnd - aBegin, m = bEnd - bBegin;
  if (n == 0 || m == 0 || n * m > kMaxDiffCells) {
    for (size_t i = aBegin; i < aEnd; ++i) edits->push_back({'-', i, bBegin});
    for (size_t j = bBegin; j < bEnd; ++j) edits->push_back({'+', aEnd, j});
    return;
  }
  // common[i * (m + 1) + j]: the length of the longest common subsequence of the suffixes from i
  // and j. It is at most min(n, m) <= 1000, so 16 bits hold it.
  std::vector<uint16_t> common((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint16_t& { return common[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      at(i, j) = a[aBegin + i] == b[bBegin + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[aBegin + i] == b[bBegin + j]) {
      edits->push_back({' ', aBegin + i++, bBegin + j++});
    } else if (j == m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
      edits->push_back({'-', aBegin + i++, bBegin + j});
    } else {
      edits->push_back({'+', aBegin + i, bBegin + j++});
    }
  }
}

// The whole edit script: the common first and last lines kept, the lines between compared.
std::vector<Edit> editScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  std::vector<Edit> edits;
  for (size_t i = 0; i < head; ++i) edits.push_back({' ', i, i});
  middleEdits(a, head, a.size() - tail, b, head, b.size() - tail, &edits);
  for (size_t k = tail; k > 0; --k) edits.push_back({' ', a.size() - k, b.size() - k});
  return edits;
}

// The diff line of an edit.
DiffLine lineOf(const Edit& edit, const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::string_view line = edit.mark == '+' ? b[edit.newIndex] : a[edit.oldIndex];
  bool lineFeed = !line.empty() && line.back() == '\n';
  return {edit.mark, lineFeed ? line.substr(0, line.size() - 1) : line, lineFeed};
}

// The hunk of edits[first, last): its lines and where they are in each text.
DiffHunk hunkOf(const std::vector<Edit>& edits, size_t first, size_t last, const std::vector<std::string_view>& a,
                const std::vector<std::string_view>& b) {
  DiffHunk hunk;
  for (size_t k = first; k < last; ++k) {
    hunk.lines.push_back(lineOf(edits[k], a, b));
    hunk.oldCount += edits[k].mark != '+';
    hunk.newCount += edits[k].mark != '-';
  }
  hunk.oldStart = edits[first].oldIndex + (hunk.oldCount ? 1 : 0);
  hunk.newStart = edits[first].newIndex + (hunk.newCount ? 1 : 0);
  return hunk;
}

}  // namespace

std::vector<DiffHunk> lineDiff(std::string_view old, std::string_view now, size_t context) {
  std::vector<std::string_view> a = splitLines(old), b = splitLines(now);
  std::vector<Edit> edits = editScript(a, b);
  std::vector<DiffHunk> hunks;
  // A hunk runs from `context` lines before a change to `context` lines after the last change
  // whose gap to the next is at most 2 x context lines.
  for (size_t k = 0; k < edits.size();) {
    if (edits[k].mark == ' ') {
      ++k;
      continue;
    }
    size_t first = k >= context ? k - context : 0, lastChange = k;
    for (size_t next = k + 1; next < edits.size() && next <= lastChange + 2 * context + 1; ++next)
      if (edits[next].mark != ' ') lastChange = next;
    size_t last = std::min(edits.size(), lastChange + context + 1);
    hunks.push_back(hunkOf(edits, first, last, a, b));
    k = last;
  }
  return hunks;
}
