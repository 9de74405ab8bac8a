/*
 * Decides whether an event from the store has moved a key away from the files, and which change
 * would undo that. indexWanted builds a sorted index over the wanted pairs, and driftOf and
 * wantedPlace search it by binary search. It must therefore run again whenever the wanted state in
 * `run` is replaced, before the next lookup. The other functions check fresh files, turn failures
 * into text and limit how long the loop may sleep.
 */
#include "watch_state.h"

#include <algorithm>
#include <optional>

#include "error.h"

namespace {

// Adds the watcher directories outside the scope to the watched ranges, so that the loss of the
// watcher's own key wakes it.
void watchWatcherDirectories(Watcher* w) {
  if (!w->election) return;
  for (const std::string& directory : w->election->directories)
    if (!isOwned(scopeOf(w->request), directory)) w->ranges.push_back({directory, prefixRangeEnd(directory)});
}

// The value the file wants for `key`, or none when the file does not have it.
std::optional<std::string_view> wantedValue(const Watcher& w, std::string_view key) {
  const WantedState& wanted = w.run->wanted;
  auto at = std::lower_bound(w.byKey.begin(), w.byKey.end(), key,
                             [&](uint32_t i, std::string_view k) { return wanted.key(i) < k; });
  // lower_bound gives the first key not below `key`: among /a and /c, a search for /b lands on /c,
  // so equality must be checked.
  if (at == w.byKey.end() || wanted.key(*at) != key) return std::nullopt;
  return wanted.value(*at);
}

// True when `key` lies in the scope the files own and no entry without a value holds it.
bool isPrunable(const Watcher& w, std::string_view key) {
  // Without the second test, pruning would delete a key that the file names but gives no value.
  return isOwned(scopeOf(w.request), key) && !w.held.holding(key);
}

}  // namespace

OwnedScope scopeOf(const SyncRequest& request) { return {request.owned, request.scopeRoot}; }

std::string failureOf(const std::function<void()>& step) {
  try {
    step();
    return "";
  } catch (const Error& failure) {
    return failure.what();
  }
}

std::string readUsableFiles(const SyncRequest& request, SyncRun* fresh) {
  return failureOf([&] {
    // `fresh` may already be filled when the conflict check fails, so it is usable only if the
    // result is "".
    readWanted(request.files, fresh);
    refuseConflicts(conflictOf(fresh->wanted), fresh->wanted, request.style.redact);
  });
}

int timeoutUntil(int timeout, int64_t atNs, int64_t nowNs) {
  // Only a negative `atNs` means none; 0 counts as a time already past and gives a timeout of 0.
  if (atNs < 0) return timeout;
  int64_t left = std::max<int64_t>(0, atNs - nowNs);
  // Rounds up, so that poll does not wake just before the time and spin: 400'000'001 ns gives 401
  // ms. The cap of one hour keeps the value within an int.
  int ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 3'600'000));
  return timeout < 0 ? ms : std::min(timeout, ms);
}

bool mayHeal(const Watcher& w) { return !w.election || stillActive(*w.election, w.keyDeleted); }

void indexWanted(Watcher* w) {
  const WantedState& wanted = w->run->wanted;
  w->byKey.resize(wanted.pairs.size());
  for (uint32_t i = 0; i < w->byKey.size(); ++i) w->byKey[i] = i;
  std::stable_sort(w->byKey.begin(), w->byKey.end(),
                   [&](uint32_t a, uint32_t b) { return wanted.key(a) < wanted.key(b); });
  // Running unique from the back keeps the last of equal keys, as the stable sort left them in
  // file order. Pairs /b, /a, /b sort to 1, 0, 2; the kept 1, 2 end up at the back, and base()
  // marks where they start.
  auto lastOfEach = std::unique(w->byKey.rbegin(), w->byKey.rend(),
                                [&](uint32_t a, uint32_t b) { return wanted.key(a) == wanted.key(b); });
  w->byKey.erase(w->byKey.begin(), lastOfEach.base());
  w->byKey.shrink_to_fit();
  w->held = HeldPaths(wanted);
  w->ranges = rangesToWatch(wanted, scopeOf(w->request));
  // Must follow the assignment to `ranges`, which would otherwise discard the directories appended
  // here.
  watchWatcherDirectories(w);
}

std::string wantedPlace(const Watcher& w, std::string_view key) {
  const WantedState& wanted = w.run->wanted;
  auto at = std::lower_bound(w.byKey.begin(), w.byKey.end(), key,
                             [&](uint32_t i, std::string_view k) { return wanted.key(i) < k; });
  return at == w.byKey.end() || wanted.key(*at) != key ? "" : wanted.place(*at);
}

bool driftOf(const Watcher& w, const WatchEvent& event, Change* change) {
  // Comes first because pruning would otherwise take a lock inside the scope for a foreign key and
  // delete it.
  if (isReservedKey(event.key)) return false;  // the apply locks and watchers of this and other runs
  std::optional<std::string_view> wanted = wantedValue(w, event.key);
  if (wanted && event.deleted) {
    *change = {ChangeKind::Add, event.key, *wanted, "", 0};
    return true;
  }
  // The event is no delete here. A heal's own write comes back with the wanted value and so yields
  // no change.
  if (wanted && event.value != *wanted) {
    *change = {ChangeKind::Change, event.key, *wanted, event.value, event.modRevision};
    return true;
  }
  if (!wanted && !event.deleted && w.request.prune && isPrunable(w, event.key)) {
    *change = {ChangeKind::Delete, event.key, "", event.value, event.modRevision};
    return true;
  }
  return false;
}
