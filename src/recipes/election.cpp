/*
 * Decides which of several watcher processes keeps a scope, by means of leased keys in the store.
 * campaign grants a lease, puts one key per directory and lists the first directory; takeStanding
 * turns that listing into the active or the standby role. A standby watches only the key just
 * before its own, and advanceElection looks again once that key is deleted or the watch ends.
 * resign and stepDown give the role up. Each Election holds its own state, but currentRole is
 * shared by the whole process.
 */
#include "election.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "error.h"
#include "scope_lock.h"

namespace {

// The role that watchRole reports, set by the election's steps.
std::atomic<WatchRole> currentRole{WatchRole::None};

// Sets the watcher's role, where watchRole reads it too.
void setRole(Election* election, WatchRole role) {
  // Both copies must change together, so the role should be set only through this function. With
  // several Election objects in one process, watchRole reports whichever was set last.
  election->role = role;
  currentRole.store(role);
}

// The watcher directory under `path`.
std::string watcherDirectory(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  // With trailing slashes removed, "/svc", "/svc/" and "/svc//" share one directory, and both ""
  // and "/" give the one at the root.
  return std::string(path) + "/" + std::string(kWatcherSegment) + "/";
}

// A file's name as other hosts can read it: absolute, from the working directory when relative.
std::string absoluteName(const std::string& file) {
  if (file.starts_with('/')) return file;
  char cwd[PATH_MAX];
  // When the working directory cannot be read, the name is used as given, since it only serves to
  // describe the watcher.
  if (!getcwd(cwd, sizeof cwd)) return file;
  return std::string(cwd) + "/" + file;
}

// Takes the role that the first directory's listing gives: active when the watcher's key is the
// oldest there, otherwise standby behind the key just before its own. False when its key is gone.
bool takeStanding(const Store& store, Election* election, const PutAndListResult& listing, Deadline deadline) {
  // The order of this list decides the election, so it must run from the oldest key to the newest.
  const std::vector<ListedKey>& listed = listing.listed.front();
  auto mine = std::find_if(listed.begin(), listed.end(),
                           [&](const ListedKey& k) { return k.key == election->keys.front(); });
  if (mine == listed.end()) return false;
  if (mine == listed.begin()) {
    election->ahead.reset();
    election->leader.clear();
    setRole(election, WatchRole::Active);
    return true;
  }
  // There is a key before this one, because the case of being first has returned above.
  std::string ahead = (mine - 1)->key;
  election->leader = printableValue(listed.front().value);
  // The range from the key to the key plus a NUL byte holds exactly that one key. Watching from
  // the revision after the listing leaves no gap: a deletion that happens before the watch is set
  // up is still delivered.
  election->ahead = storeWatch(store, {{ahead, ahead + '\0'}}, listing.revision + 1, deadline);
  setRole(election, WatchRole::Standby);
  return true;
}

}  // namespace

WatchRole watchRole() { return currentRole.load(); }

std::vector<std::string> watcherDirectories(bool owned, std::string_view scopeRoot,
                                            const std::vector<std::string_view>& topLevelPaths) {
  std::vector<std::string> directories;
  if (owned)
    directories.push_back(watcherDirectory(scopeRoot));
  else
    for (std::string_view path : topLevelPaths) directories.push_back(watcherDirectory(path));
  // Sorting makes watchers with the same paths agree on the first directory, which decides the
  // election, whatever order their files name them in. Without paths the result is empty, and
  // campaign must not be called with an empty list.
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  return directories;
}

std::string thisWatcher(const std::vector<std::string>& files) {
  // The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
  // terminated even if it was cut.
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "unknown");
  std::string names;
  for (const std::string& file : files) names += (names.empty() ? "" : ", ") + absoluteName(file);
  return "host " + std::string(host) + " (pid " + std::to_string(getpid()) + ", files " + names + ")";
}

void campaign(const Store& store, Election* election, Deadline deadline) {
  election->ahead.reset();
  election->lease = storeGrantLease(store, kWatcherTtl, deadline);
  election->keys.clear();
  std::vector<std::pair<std::string, std::string>> puts;
  for (const std::string& directory : election->directories) {
    // The lease must be granted first, because its id names the key. keys and directories run in
    // parallel: the first key lies in the deciding directory.
    election->keys.push_back(directory + leaseIdHex(leaseId(election->lease)));
    puts.push_back({election->keys.back(), election->value});
  }
  PutAndListResult listing = storePutAndList(store, puts, leaseId(election->lease), {election->directories.front()},
                                             deadline, "registering the watcher in " + election->directories.front());
  if (!takeStanding(store, election, listing, deadline))
    throw Error("the watcher's key " + election->keys.front() + " is gone right after it was put");
}

bool advanceElection(const Store& store, Election* election, Deadline deadline) {
  WatchRole before = election->role;
  if (election->ahead) {
    // Only a deletion or the end of the watch can change this watcher's place; a new value for the
    // watched key does not.
    bool moved = false;
    for (const WatchUpdate& update : takeWatchUpdates(election->ahead)) {
      moved |= update.ended;
      for (const WatchEvent& event : update.events) moved |= event.deleted;
    }
    if (!moved) return false;
  }
  // Reached with no watch, or after the watched key moved. A lost lease takes its keys with it, so
  // listing would be pointless and the watcher registers afresh.
  if (!election->lease || !leaseLost(election->lease).empty()) {
    campaign(store, election, deadline);
    return election->role != before;
  }
  // Nothing is put here, so the key keeps its age and its place. If A, B and C queue up and B
  // goes, C now watches A, stays on standby and false is returned.
  PutAndListResult listing = storePutAndList(store, {}, 0, {election->directories.front()}, deadline);
  if (!takeStanding(store, election, listing, deadline)) campaign(store, election, deadline);
  return election->role != before;
}

bool stillActive(const Election& election, bool keyDeleted) {
  // leaseLost gives a text that is empty while the lease is alive.
  return election.role == WatchRole::Active && !keyDeleted && leaseLost(election.lease).empty();
}

bool isOwnWatcherKey(const Election& election, std::string_view key) {
  return std::find(election.keys.begin(), election.keys.end(), key) != election.keys.end();
}

void resign(const Store& store, Election* election, Deadline deadline) {
  election->ahead.reset();
  // The role is cleared before the store is asked, so watchRole reports None even when revoking
  // throws.
  setRole(election, WatchRole::None);
  if (!election->lease) return;
  Lease lease = std::move(election->lease);
  storeRevokeLease(store, lease, deadline);
}

bool isWatcherKeyIn(const std::vector<std::string>& directories, std::string_view key) {
  // The directory name alone is not a watcher's key; something must follow it.
  for (const std::string& directory : directories)
    if (key.starts_with(directory) && key.size() > directory.size()) return true;
  return false;
}

std::string watcherNote(std::string_view watcher) {
  return "note: keyloom-sync -watch on " + printableValue(watcher) +
         " keeps this scope and will restore what differs from its files";
}

void stepDown(Election* election) {
  // Lease and keys are left in place. With no watch set, the next advanceElection goes straight to
  // checking the lease, then lists or registers again.
  election->ahead.reset();
  setRole(election, WatchRole::None);
}
