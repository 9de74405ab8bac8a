#include "sync_plan.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>

#include "error.h"
#include "scope_lock.h"

void WantedState::add(std::string_view key, std::string_view value, uint32_t file, uint64_t line) {
  addWithoutKey(value, file, line);
  startKey(pairs.size() - 1);
  keyBytes.insert(keyBytes.end(), key.begin(), key.end());
}

void WantedState::addWithoutKey(std::string_view value, uint32_t file, uint64_t line) {
  if (value.size() > UINT32_MAX) throw Error("a value of 4 GiB or more at " + place(file, line) + ": etcd takes no such value");
  pairs.push_back({uint64_t{file} << kKeyStartBits, value.data(), static_cast<uint32_t>(value.size()),
                   static_cast<uint32_t>(std::min<uint64_t>(line, UINT32_MAX))});
}

std::string WantedState::place(uint32_t file, uint64_t line) const {
  return (file < files.size() ? files[file] : std::string("?")) + ":" + std::to_string(line);
}

std::string_view KeptBytes::keep(std::string_view bytes) {
  constexpr size_t kBlockBytes = 1 << 20;
  if (bytes.empty()) return {};
  if (bytes.size() > room - used) {
    room = std::max(kBlockBytes, bytes.size());
    blocks.push_back(std::make_unique_for_overwrite<char[]>(room));
    used = 0;
  }
  char* copy = blocks.back().get() + used;
  std::memcpy(copy, bytes.data(), bytes.size());
  used += bytes.size();
  return {copy, bytes.size()};
}

const char* changeKindName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Add: return "add";
    case ChangeKind::Change: return "change";
    case ChangeKind::Delete: return "delete";
    case ChangeKind::Keep: return "keep";
  }
  return "";
}

std::string_view scopeRoot(std::string_view prefix) {
  size_t last = prefix.find_last_not_of('/');
  if (last == std::string_view::npos) return {};
  return prefix.substr(0, std::min(prefix.size(), last + 2));  // one trailing slash kept
}

HeldPaths::HeldPaths(const WantedState& wanted) {
  for (const WantedState::Unwritten& u : wanted.unwritten) sorted.push_back(&u);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
}

const WantedState::Unwritten* HeldPaths::holding(std::string_view key) const {
  if (sorted.empty()) return nullptr;
  for (size_t end = key.size();; end = key.rfind('/', end - 1)) {
    std::string_view path = key.substr(0, end);
    auto it = std::lower_bound(sorted.begin(), sorted.end(), path, [](auto* u, std::string_view p) { return u->key < p; });
    if (it != sorted.end() && (*it)->key == path) return *it;
    if (end == 0 || end == std::string_view::npos) return nullptr;
  }
}

bool isOwned(OwnedScope scope, std::string_view key) {
  if (!scope.owned) return false;
  if (scope.root.empty()) return true;
  if (scope.root.ends_with('/')) return key.starts_with(scope.root);
  return key.starts_with(scope.root) && (key.size() == scope.root.size() || key[scope.root.size()] == '/');
}

namespace {

// The wanted pairs in ascending key order, the pairs of one key in walk order (the first one first,
// the one whose value counts last): 4 bytes a pair, so that a plan of millions of keys holds little
// beside the wanted state.
std::vector<uint32_t> keyOrder(const WantedState& wanted) {
  std::vector<uint32_t> order(wanted.pairs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return wanted.key(a) < wanted.key(b); });
  return order;
}

// Within one file a later value of a key takes the place of an earlier one, as provisioning
// overwrites it; another file must agree with it: the first pair of pairs that do not, or none.
std::optional<FileConflict> fileConflict(const WantedState& wanted, const std::vector<uint32_t>& order) {
  for (size_t j = 1; j < order.size(); ++j) {
    uint32_t last = order[j - 1], i = order[j];
    if (wanted.key(last) == wanted.key(i) && wanted.file(last) != wanted.file(i) && wanted.value(last) != wanted.value(i))
      return FileConflict{last, i};
  }
  return std::nullopt;
}

}  // namespace

std::optional<FileConflict> conflictOf(const WantedState& wanted) { return fileConflict(wanted, keyOrder(wanted)); }

namespace {

// Counts a change of `kind` in the plan's counts.
void countChange(Plan* plan, ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Add: ++plan->added; break;
    case ChangeKind::Change: ++plan->changed; break;
    case ChangeKind::Delete: ++plan->deleted; break;
    case ChangeKind::Keep: ++plan->kept; break;
  }
}

}  // namespace

void addChange(Plan* plan, const Change& change) {
  plan->changes.push_back(change);
  countChange(plan, change.kind);
}

Plan planOf(std::vector<Change> changes) {
  Plan plan;
  plan.changes = std::move(changes);
  for (const Change& change : plan.changes) countChange(&plan, change.kind);
  return plan;
}

NextStoredPair storedPairsOf(const std::vector<StoredPair>& pairs) {
  size_t next = 0;
  return [&pairs, next](StoredPair* pair) mutable {
    if (next == pairs.size()) return false;
    *pair = pairs[next++];
    return true;
  };
}

Plan makePlan(const WantedState& wanted, const NextStoredPair& stored, OwnedScope owned, bool prune) {
  Plan plan;
  std::vector<uint32_t> order = keyOrder(wanted);
  plan.conflict = fileConflict(wanted, order);
  if (plan.conflict) return plan;
  HeldPaths held(wanted);
  // The file's adds and changes, each with its walk position, and the store's keys it lacks.
  std::vector<std::pair<uint32_t, Change>> fileChanges;
  std::vector<Change> storeOnly;
  StoredPair pair;
  bool more = stored(&pair);  // `pair` is the store's next pair while `more`
  auto storeOnlyKey = [&] {
    // The keys of apply locks and watchers are keyloom-sync's own: never listed, never pruned.
    if (isOwned(owned, pair.key) && !isReservedKey(pair.key)) {
      const WantedState::Unwritten* heldBy = held.holding(pair.key);
      ChangeKind kind = prune && !heldBy ? ChangeKind::Delete : ChangeKind::Keep;
      storeOnly.push_back({kind, plan.stored.keep(pair.key), {}, plan.stored.keep(pair.value), pair.modRevision, heldBy,
                           pair.createRevision, pair.version});
    }
    more = stored(&pair);
  };
  for (size_t j = 0; j < order.size(); ++j) {
    // One distinct key: the pairs order[j .. last]; its first pair's place, its last pair's value.
    uint32_t first = order[j];
    std::string_view key = wanted.key(first);
    while (j + 1 < order.size() && wanted.key(order[j + 1]) == key) ++j;
    std::string_view value = wanted.value(order[j]);
    while (more && pair.key < key) storeOnlyKey();
    if (more && pair.key == key) {
      if (pair.value == value)
        ++plan.unchanged;
      else
        fileChanges.push_back({first, {ChangeKind::Change, key, value, plan.stored.keep(pair.value), pair.modRevision,
                                         nullptr, pair.createRevision, pair.version}});
      more = stored(&pair);
    } else {
      fileChanges.push_back({first, {ChangeKind::Add, key, value, {}, 0}});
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

// The ranges of a scope: its root key alone and every key below "root/"; only the keys below it for a
// root ending in "/"; everything for an empty root.
std::vector<KeyRange> scopeRanges(std::string_view root) {
  if (root.empty()) return {{"", ""}};
  if (root.ends_with('/')) return {prefixRange(root)};
  std::string key(root);
  return {{key, key + '\0'}, prefixRange(key + "/")};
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

std::vector<KeyRange> rangesToRead(const WantedState& wanted, OwnedScope owned, size_t maxPaths) {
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
  if (owned.owned)
    for (KeyRange& range : scopeRanges(owned.root)) ranges.push_back(std::move(range));
  return merged(std::move(ranges));
}

namespace {

// How many leading bytes two keys share.
size_t sharedPrefix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// Where the sorted distinct keys `keys` (indexes of wanted pairs) are cut into at most maxRanges
// runs: the positions that begin a run (after the first), taken where neighbours share the fewest
// leading bytes (of equals, the first ones), ascending. Only the cuts are held, not every gap.
std::vector<size_t> runStarts(const WantedState& wanted, const std::vector<uint32_t>& keys, size_t maxRanges) {
  size_t cuts = std::min(keys.empty() ? 0 : keys.size() - 1, std::max<size_t>(maxRanges, 1) - 1);
  std::vector<std::pair<size_t, size_t>> kept;  // (bytes shared with the key before, position): a max-heap
  for (size_t i = 1; i < keys.size() && cuts > 0; ++i) {
    std::pair<size_t, size_t> gap{sharedPrefix(wanted.key(keys[i - 1]), wanted.key(keys[i])), i};
    if (kept.size() == cuts) {
      if (!(gap < kept.front())) continue;
      std::pop_heap(kept.begin(), kept.end());
      kept.back() = gap;
    } else {
      kept.push_back(gap);
    }
    std::push_heap(kept.begin(), kept.end());
  }
  std::vector<size_t> starts;
  for (const auto& gap : kept) starts.push_back(gap.second);
  std::sort(starts.begin(), starts.end());
  return starts;
}

}  // namespace

std::vector<KeyRange> rangesToWatch(const WantedState& wanted, OwnedScope owned, size_t maxRanges) {
  // The wanted keys outside the scope, sorted, each once, as pair indexes: 4 bytes a key.
  std::vector<uint32_t> keys;
  for (uint32_t i = 0; i < wanted.pairs.size(); ++i)
    if (!isOwned(owned, wanted.key(i))) keys.push_back(i);
  std::sort(keys.begin(), keys.end(), [&](uint32_t a, uint32_t b) { return wanted.key(a) < wanted.key(b); });
  keys.erase(std::unique(keys.begin(), keys.end(), [&](uint32_t a, uint32_t b) { return wanted.key(a) == wanted.key(b); }),
             keys.end());
  std::vector<KeyRange> ranges;
  std::vector<size_t> starts = runStarts(wanted, keys, maxRanges);
  starts.push_back(keys.size());
  for (size_t begin = 0, s = 0; begin < keys.size(); begin = starts[s++])
    ranges.push_back({std::string(wanted.key(keys[begin])), std::string(wanted.key(keys[starts[s] - 1])) + '\0'});
  if (owned.owned)
    for (KeyRange& range : scopeRanges(owned.root)) ranges.push_back(std::move(range));
  return merged(std::move(ranges));
}
