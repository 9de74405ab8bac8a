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

namespace {

// The kinds of byte that make words: a word's bytes, blanks, and the rest (each a token of its own).
enum class ByteClass { Word, Blank, Other };

ByteClass classOf(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  if (byte >= 0x80 || byte == '_' || (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z'))
    return ByteClass::Word;
  return byte == ' ' || byte == '\t' ? ByteClass::Blank : ByteClass::Other;
}

// True when a token may continue from byte `before` into byte `after`.
bool joins(char before, char after) {
  ByteClass kind = classOf(before);
  return kind != ByteClass::Other && classOf(after) == kind;
}

// The tokens of text[begin, end): runs of word bytes, runs of blanks, each other byte alone.
std::vector<std::string_view> splitTokens(std::string_view text, size_t begin, size_t end) {
  std::vector<std::string_view> tokens;
  for (size_t start = begin; start < end;) {
    size_t stop = start + 1;
    while (stop < end && joins(text[stop - 1], text[stop])) ++stop;
    tokens.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return tokens;
}

// One edit of a shortest edit script: a[x] removed, or b[y] added before a[x].
struct TokenEdit {
  size_t x, y;
  bool removes;
};

// The most steps (diagonals tried and tokens compared) wordDiff takes before it gives up.
constexpr size_t kMaxWordDiffSteps = kMaxDiffCells * 10;

// Which way the path of edit d reaches diagonal k, from the furthest points of edit d - 1 on
// diagonals k - 1 (`left`, -1 when unreached) and k + 1 (`above`): true when by an added token
// (down from k + 1), false when by a removed one. Sets *x to where on k it lands.
bool reachesByAdding(int32_t left, int32_t above, int32_t k, int32_t n, int32_t m, int32_t* x) {
  bool down = above >= 0 && above - k <= m;
  bool right = left >= 0 && left + 1 <= n;
  if (down && (!right || above >= left + 1)) {
    *x = above;
    return true;
  }
  *x = right ? left + 1 : -1;
  return false;
}

// Myers' shortest edit script of a into b, in order; false when it takes more than kMaxWordEdits
// edits or kMaxWordDiffSteps steps.
bool shortestEdits(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                   std::vector<TokenEdit>* edits) {
  const int32_t n = static_cast<int32_t>(a.size()), m = static_cast<int32_t>(b.size());
  const int32_t maxD = static_cast<int32_t>(std::min<size_t>(a.size() + b.size(), kMaxWordEdits));
  const int32_t offset = maxD + 1;
  std::vector<int32_t> v(2 * static_cast<size_t>(maxD) + 3, -1);
  v[offset + 1] = 0;
  std::vector<std::vector<int32_t>> trace;  // trace[d][k + d]: the furthest x on diagonal k after edit d
  size_t steps = 0;
  for (int32_t d = 0; d <= maxD; ++d) {
    bool done = false;
    for (int32_t k = -d; k <= d; k += 2) {
      int32_t x;
      reachesByAdding(v[offset + k - 1], v[offset + k + 1], k, n, m, &x);
      if (x >= 0) {
        while (x < n && x - k < m && a[x] == b[x - k]) ++x, ++steps;
        done = done || (x == n && x - k == m);
      }
      v[offset + k] = x;
    }
    trace.emplace_back(v.begin() + offset - d, v.begin() + offset + d + 1);
    steps += static_cast<size_t>(d) + 1;
    if (done) {
      // Back from the end: the edit that led to each diagonal, and the common run after it.
      int32_t x = n, y = m;
      for (int32_t e = d; e > 0; --e) {
        int32_t k = x - y;
        const std::vector<int32_t>& before = trace[e - 1];
        auto at = [&](int32_t diagonal) {
          return diagonal < -(e - 1) || diagonal > e - 1 ? -1 : before[diagonal + e - 1];
        };
        int32_t landed;
        bool adds = reachesByAdding(at(k - 1), at(k + 1), k, n, m, &landed);
        int32_t fromX = adds ? at(k + 1) : at(k - 1), fromY = fromX - (adds ? k + 1 : k - 1);
        edits->push_back({static_cast<size_t>(fromX), static_cast<size_t>(fromY), !adds});
        x = fromX;
        y = fromY;
      }
      std::reverse(edits->begin(), edits->end());
      return true;
    }
    if (steps > kMaxWordDiffSteps) return false;
  }
  return false;
}

}  // namespace

std::vector<DiffSpan> wordDiff(std::string_view old, std::string_view now) {
  // The common start and end are set aside byte by byte, each widened to a token's edge.
  size_t head = std::mismatch(old.begin(), old.begin() + std::min(old.size(), now.size()), now.begin()).first - old.begin();
  if (head == old.size() && head == now.size()) return {};
  while (head > 0 && ((head < old.size() && joins(old[head - 1], old[head])) ||
                      (head < now.size() && joins(now[head - 1], now[head]))))
    --head;
  size_t tail = 0;
  while (tail < old.size() - head && tail < now.size() - head && old[old.size() - 1 - tail] == now[now.size() - 1 - tail])
    ++tail;
  while (tail > 0 && ((old.size() - tail > head && joins(old[old.size() - tail - 1], old[old.size() - tail])) ||
                      (now.size() - tail > head && joins(now[now.size() - tail - 1], now[now.size() - tail]))))
    --tail;
  const size_t oldEnd = old.size() - tail, newEnd = now.size() - tail;
  std::vector<std::string_view> a = splitTokens(old, head, oldEnd), b = splitTokens(now, head, newEnd);
  std::vector<TokenEdit> edits;
  if (!shortestEdits(a, b, &edits)) return {{head, oldEnd, head, newEnd}};
  auto oldAt = [&](size_t x) { return x < a.size() ? static_cast<size_t>(a[x].data() - old.data()) : oldEnd; };
  auto newAt = [&](size_t y) { return y < b.size() ? static_cast<size_t>(b[y].data() - now.data()) : newEnd; };
  // Edits that follow each other without a common token between make one span.
  std::vector<DiffSpan> spans;
  for (size_t first = 0; first < edits.size();) {
    size_t x = edits[first].x, y = edits[first].y, last = first;
    for (;;) {
      x += edits[last].removes;
      y += !edits[last].removes;
      if (last + 1 == edits.size() || edits[last + 1].x != x || edits[last + 1].y != y) break;
      ++last;
    }
    spans.push_back({oldAt(edits[first].x), oldAt(x), newAt(edits[first].y), newAt(y)});
    first = last + 1;
  }
  return spans;
}
