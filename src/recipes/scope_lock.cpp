#include "scope_lock.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "error.h"

namespace {

// True when `segment` is a whole path segment of `key` after a "/".
bool hasSegment(std::string_view key, std::string_view segment) {
  for (size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
    std::string_view rest = key.substr(slash + 1);
    if (rest.starts_with(segment) && (rest.size() == segment.size() || rest[segment.size()] == '/')) return true;
  }
  return false;
}

}  // namespace

std::string leaseIdHex(int64_t id) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(id));
  return text;
}

std::string printableValue(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c < 0x20 || c > 0x7e) c = '?';
  return out;
}

bool isLockKey(std::string_view key) { return hasSegment(key, kLockSegment); }

bool isReservedKey(std::string_view key) { return isLockKey(key) || hasSegment(key, kWatcherSegment); }

std::string_view topLevelPath(std::string_view key) {
  size_t slash = key.find('/', 1);
  return slash == std::string_view::npos ? key : key.substr(0, slash);
}

std::string lockDirectory(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path) + "/" + std::string(kLockSegment) + "/";
}

std::vector<std::string> lockDirectories(std::string_view lockPath, bool owned, std::string_view prefix,
                                         const std::vector<std::string_view>& topLevelPaths) {
  std::vector<std::string> directories;
  if (!lockPath.empty())
    directories.push_back(lockDirectory(lockPath));
  else {
    for (std::string_view path : topLevelPaths) directories.push_back(lockDirectory(path));
    // An empty root (the whole key space) deletes nothing: pruning needs a root.
    if (owned && !prefix.empty()) directories.push_back(lockDirectory(topLevelPath(prefix)));
  }
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  return directories;
}

std::string holderDescription(std::string_view host, long pid, int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char since[32];
  std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return "host " + std::string(host) + ", pid " + std::to_string(pid) + ", since " + since;
}

std::string thisHolder() {
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "unknown");
  return holderDescription(host, static_cast<long>(getpid()), static_cast<int64_t>(std::time(nullptr)));
}

namespace {

using Clock = std::chrono::steady_clock;

// Where the lock stands in one directory: held, or waiting behind the key just before ours.
struct Standing {
  bool held = true;
  std::string directory;
  std::string ahead;   // the key just before ours
  std::string holder;  // the oldest key's value
};

// The first directory where this process's key is not the oldest, from the listings.
Standing standingOf(const std::vector<std::string>& directories, const std::vector<std::string>& keys,
                    const PutAndListResult& listing) {
  for (size_t d = 0; d < directories.size(); ++d) {
    const std::vector<ListedKey>& listed = listing.listed[d];
    size_t mine = 0;
    while (mine < listed.size() && listed[mine].key != keys[d]) ++mine;
    if (mine == listed.size())
      throw Error("the lock's key " + keys[d] + " is gone while waiting (its lease expired or was revoked)");
    if (mine > 0) return {false, directories[d], listed[mine - 1].key, printableValue(listed[0].value)};
  }
  return {};
}

// How a wait for the key ahead ended.
enum class WaitEnd { Deleted, TimedOut, Stopped };

// Waits until the watched key is deleted, the watch ends, `until` passes, or `stopDescriptor`
// (when not -1) becomes readable.
WaitEnd awaitDeletion(const Watch& watch, Clock::time_point until, int stopDescriptor) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return WaitEnd::TimedOut;
    pollfd ready[2] = {{watchDescriptor(watch), POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
    if (poll(ready, 2, static_cast<int>(std::min<int64_t>(left, 60'000))) <= 0) continue;
    if (ready[1].revents) return WaitEnd::Stopped;
    for (const WatchUpdate& update : takeWatchUpdates(watch)) {
      if (update.ended) return WaitEnd::Deleted;  // looking again says whether it was deleted
      for (const WatchEvent& event : update.events)
        if (event.deleted) return WaitEnd::Deleted;
    }
  }
}

}  // namespace

HeldLock takeLock(const Store& store, const LockRequest& request,
                  const std::function<void(const std::string& directory, const std::string& holder)>& onWait) {
  Clock::time_point start = Clock::now();
  Clock::time_point giveUp = start + std::chrono::nanoseconds(request.wait);
  HeldLock lock;
  lock.lease = storeGrantLease(store, request.ttl, deadlineAfter(request.requestTimeout, "granting the lock's lease"));
  std::vector<std::pair<std::string, std::string>> puts;
  for (const std::string& directory : request.directories) {
    lock.keys.push_back(directory + leaseIdHex(leaseId(lock.lease)));
    puts.push_back({lock.keys.back(), request.holder});
  }
  std::string subject = "taking the lock ";
  for (size_t d = 0; d < request.directories.size(); ++d) subject += (d ? ", " : "") + request.directories[d];
  PutAndListResult listing = storePutAndList(store, puts, leaseId(lock.lease), request.directories,
                                             deadlineAfter(request.requestTimeout, subject), subject);
  bool told = false;
  for (;;) {
    Standing standing = standingOf(request.directories, lock.keys, listing);
    if (standing.held) break;
    if (!told) onWait(standing.directory, standing.holder);
    told = true;
    Watch watch = storeWatch(store, {{standing.ahead, standing.ahead + '\0'}}, listing.revision + 1,
                             deadlineAfter(request.requestTimeout, "watching the lock's holder"));
    WaitEnd end = awaitDeletion(watch, giveUp, request.stopDescriptor);
    if (end == WaitEnd::Stopped) {
      HeldLock stopped;  // the lease is dropped with `lock`, which revokes it
      stopped.stopped = true;
      return stopped;
    }
    if (end == WaitEnd::TimedOut)
      throw Error("the lock " + standing.directory + " is held by " + standing.holder + "; gave up after waiting " +
                  formatDuration(request.wait) + " (-lock-timeout); nothing was written");
    listing = storePutAndList(store, {}, 0, request.directories,
                              deadlineAfter(request.requestTimeout, "reading the lock's holders"));
  }
  lock.waited = (Clock::now() - start) / std::chrono::nanoseconds(1);
  // Every key is on the one lease, so that one key tells whether all are still held; one compare
  // leaves the transactions room for their writes.
  lock.fence = {{lock.keys.front()}, leaseId(lock.lease), "the lock " + request.directories.front()};
  return lock;
}

void releaseLock(const Store& store, HeldLock* lock, Duration requestTimeout) {
  if (!lock->lease) return;
  lock->fence = {};
  storeRevokeLease(store, lock->lease, deadlineAfter(requestTimeout, "releasing the lock"));
  lock->lease.reset();
}
