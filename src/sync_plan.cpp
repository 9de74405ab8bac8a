#include "sync_plan.h"

#include <algorithm>
#include <numeric>

#include "scope_lock.h"
#include "store.h"

void WantedState::add(std::string_view key, std::string_view value) {
  pairs.push_back({keyBytes.size(), key.size(), value});
  keyBytes += key;
}

namespace {

// One distinct key of the file: the walk position of its first pair and the pair whose value counts.
struct WantedKey {
  uint32_t first, last;
};

// The distinct keys of the file in ascending order.
std::vector<WantedKey> distinctKeys(const WantedState& wanted) {
  std::vector<uint32_t> order(wanted.pairs.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so that the pairs of one key stay in walk order: the first comes first, the last last.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return wanted.key(a) < wanted.key(b); });
  std::vector<WantedKey> keys;
  for (uint32_t i : order) {
    if (!keys.empty() && wanted.key(keys.back().first) == wanted.key(i))
      keys.back().last = i;
    else
      keys.push_back({i, i});
  }
  return keys;
}

// True when the store's key lies in the part of the store that the file owns; the keys of apply
// locks never do.
bool isOwned(OwnedPrefix owned, std::string_view key) {
  return owned.owned && key.starts_with(owned.prefix) && !isLockKey(key);
}

// Adds a change to the plan and counts it.
void addChange(Plan* plan, const Change& change) {
  plan->changes.push_back(change);
  switch (change.kind) {
    case ChangeKind::Add: ++plan->added; break;
    case ChangeKind::Change: ++plan->changed; break;
    case ChangeKind::Delete: ++plan->deleted; break;
    case ChangeKind::Keep: ++plan->kept; break;
  }
}

}  // namespace

NextStoredPair storedPairsOf(const std::vector<StoredPair>& pairs) {
  size_t next = 0;
  return [&pairs, next](StoredPair* pair) mutable {
    if (next == pairs.size()) return false;
    *pair = pairs[next++];
    return true;
  };
}

Plan makePlan(const WantedState& wanted, const NextStoredPair& stored, OwnedPrefix owned, bool prune) {
  std::vector<WantedKey> keys = distinctKeys(wanted);
  // The file's adds and changes, each with its walk position, and the store's keys it lacks.
  std::vector<std::pair<uint32_t, Change>> fileChanges;
  std::vector<Change> storeOnly;
  Plan plan;
  StoredPair pair;
  bool more = stored(&pair);  // `pair` is the store's next pair while `more`
  auto storeOnlyKey = [&] {
    if (isOwned(owned, pair.key))
      storeOnly.push_back({prune ? ChangeKind::Delete : ChangeKind::Keep, pair.key, {}, pair.value, pair.modRevision});
    more = stored(&pair);
  };
  for (const WantedKey& k : keys) {
    std::string_view key = wanted.key(k.first), value = wanted.pairs[k.last].value;
    while (more && pair.key < key) storeOnlyKey();
    if (more && pair.key == key) {
      if (pair.value == value)
        ++plan.unchanged;
      else
        fileChanges.push_back({k.first, {ChangeKind::Change, key, value, pair.value, pair.modRevision}});
      more = stored(&pair);
    } else {
      fileChanges.push_back({k.first, {ChangeKind::Add, key, value, {}, 0}});
    }
  }
  while (more) storeOnlyKey();

  std::sort(fileChanges.begin(), fileChanges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  plan.changes.reserve(fileChanges.size() + storeOnly.size());
  for (const auto& [position, change] : fileChanges) addChange(&plan, change);
  for (const Change& change : storeOnly) addChange(&plan, change);
  return plan;
}

namespace {

// The range a wanted key is read in: the key alone when it is a top-level path itself, otherwise
// everything beneath its top-level path ("/a/b/c" is read with every key under "/a/"), so that a
// user whose rights cover only "/a/" may read it.
KeyRange keyRange(std::string_view key) {
  size_t slash = key.find('/', 1);
  if (slash == std::string_view::npos) return {std::string(key), std::string(key) + '\0'};
  std::string path(key.substr(0, slash + 1));
  return {path, prefixRangeEnd(path)};
}

// The range of every key that begins with `prefix`.
KeyRange prefixRange(std::string_view prefix) {
  if (prefix.empty()) return {"", ""};
  std::string end = prefixRangeEnd(prefix);
  // A prefix of 0xFF bytes only has no end but the end of the key space.
  if (end == std::string(1, '\0')) end.clear();
  return {std::string(prefix), end};
}

// True when range a ends before b begins; an empty end is the end of the key space.
bool endsBefore(const KeyRange& a, const KeyRange& b) { return !a.end.empty() && a.end < b.begin; }

// The later of two range ends.
const std::string& laterEnd(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() ? a : b;
  return a < b ? b : a;
}

// Sorts ranges and joins those that overlap or touch.
std::vector<KeyRange> merged(std::vector<KeyRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const KeyRange& a, const KeyRange& b) { return a.begin < b.begin; });
  std::vector<KeyRange> out;
  for (KeyRange& range : ranges) {
    if (!out.empty() && !endsBefore(out.back(), range))
      out.back().end = laterEnd(out.back().end, range.end);
    else
      out.push_back(std::move(range));
  }
  return out;
}

}  // namespace

std::vector<KeyRange> rangesToRead(const WantedState& wanted, OwnedPrefix owned, size_t maxPaths) {
  // One range per top-level path: the keys of a path share it, so their ranges are mostly equal.
  std::vector<KeyRange> ranges;
  std::string_view lastPath;
  for (size_t i = 0; i < wanted.pairs.size(); ++i) {
    std::string_view key = wanted.key(i);
    size_t slash = key.find('/', 1);
    std::string_view path = slash == std::string_view::npos ? key : key.substr(0, slash + 1);
    if (path == lastPath) continue;
    lastPath = path;
    ranges.push_back(keyRange(key));
  }
  ranges = merged(std::move(ranges));
  if (ranges.size() > maxPaths) ranges = {{ranges.front().begin, ranges.back().end}};
  if (owned.owned) ranges.push_back(prefixRange(owned.prefix));
  return merged(std::move(ranges));
}
