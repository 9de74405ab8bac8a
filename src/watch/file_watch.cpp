#include "file_watch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "duration.h"
#include "error.h"

namespace {

// The notices that may mean a new content: written and closed, moved or created under the name,
// removed, or written by a writer that keeps the file open; and the watched directory itself
// removed or moved away, after which the path leads elsewhere.
constexpr uint32_t kNoticeMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MODIFY |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The notices of a directory that only lies on a path's way: entries coming and going, and the
// directory itself; writes of the files beside the path's next directory wake nothing.
constexpr uint32_t kWayMask =
    IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The notices about a watched directory itself: gone from its place, or no longer watched.
constexpr uint32_t kSelfNotices = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

// The most symbolic links followed from one path, as the kernel's limit (ELOOP).
constexpr int kMaxLinks = 40;

// True when a notice of directory watch `wd` about entry `name` concerns a watched file.
bool concernsWatchedFile(const FileWatch& watch, int wd, const char* name) {
  for (const WatchedFile& file : watch.files)
    if (file.directoryWatch == wd && file.name == name) return true;
  return false;
}

// True when `wd` is one of the watch's directory watches now (not one it let go of).
bool isWatched(const FileWatch& watch, int wd) {
  for (const WatchedFile& file : watch.files)
    if (file.directoryWatch == wd) return true;
  return false;
}

// The device and inode of the directory at `path`; {0, 0} when there is none.
std::pair<uint64_t, uint64_t> identityOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return {0, 0};
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// Adds to `places` the place of each directory on `path`'s way (each component before the last,
// "." and ".." left out): a directory removed, recreated, renamed over or swapped there is seen by
// its parent's watch, which also waits for the name while the directory is missing.
void addDirectoriesOnTheWay(std::vector<WatchedPlace>* places, const std::string& path);

// The target of the symbolic link at `path` into *target; false when `path` is no link.
bool readLink(const std::string& path, std::string* target) {
  char text[PATH_MAX];
  ssize_t got = ::readlink(path.c_str(), text, sizeof text);
  if (got < 0 || static_cast<size_t>(got) >= sizeof text) return false;
  target->assign(text, static_cast<size_t>(got));
  return true;
}

// Adds `place` to `places` unless it is there; a place that is a path's own is never only on the way.
void addPlace(std::vector<WatchedPlace>* places, WatchedPlace place) {
  for (WatchedPlace& p : *places)
    if (p == place) {
      p.onTheWay &= place.onTheWay;
      return;
    }
  places->push_back(std::move(place));
}

// The path a link at `link` with `target` leads to: the target, relative to the link's directory.
std::string linkTarget(const std::string& link, const std::string& target) {
  if (target.starts_with('/')) return target;
  return directoryOf(link) + "/" + target;
}

void addDirectoriesOnTheWay(std::vector<WatchedPlace>* places, const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string directory = path.substr(0, slash);
    std::string name = baseNameOf(directory);
    if (!name.empty() && name != "." && name != "..") addPlace(places, {directoryOf(directory), name, true});
  }
}

// True when the notice means a write was finished: the file closed after writing, or an entry
// moved into place or removed.
bool finishesWrite(uint32_t mask) { return mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE); }

}  // namespace

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The places along each path are watched as they resolve now; a directory missing now is waited
// for from its parent's watch.
FileWatch watchFiles(const std::vector<std::string>& files) {
  FileWatch watch;
  watch.inotify = FileDescriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watch.inotify.number < 0) throw Error("inotify: " + systemReason(errno));
  watch.paths = files;
  rewatchFiles(&watch);
  return watch;
}

// Each step of the chain adds the current path's place, and the place of each directory on its
// way (a directory replaced, or a swapped directory link, changes what the path reads as much as
// the file's link).
std::vector<WatchedPlace> placesOf(const std::string& path) {
  std::vector<WatchedPlace> places;
  std::string current = path;
  for (int links = 0;; ++links) {
    addPlace(&places, {directoryOf(current), baseNameOf(current)});
    addDirectoriesOnTheWay(&places, current);
    std::string target;
    if (links == kMaxLinks || !readLink(current, &target)) return places;
    current = linkTarget(current, target);
  }
}

void rewatchFiles(FileWatch* watch) {
  std::vector<WatchedFile> fresh;
  for (const std::string& path : watch->paths)
    for (const WatchedPlace& place : placesOf(path)) {
      // A directory that cannot be watched (missing, or not a directory) is waited for from the
      // place of its own name, which placesOf lists too; it is kept to compare (placesMoved).
      // Masks add up: a directory that is a path's own and on another's way gets every notice.
      uint32_t mask = (place.onTheWay ? kWayMask : kNoticeMask) | IN_MASK_ADD;
      int wd = inotify_add_watch(watch->inotify.number, place.directory.c_str(), mask);
      auto [device, inode] = wd >= 0 ? identityOf(place.directory) : std::pair<uint64_t, uint64_t>{0, 0};
      fresh.push_back({wd, place.name, place.directory, device, inode});
    }
  for (const WatchedFile& old : watch->files) {
    bool kept = old.directoryWatch < 0;
    for (const WatchedFile& now : fresh) kept |= now.directoryWatch == old.directoryWatch;
    if (!kept) inotify_rm_watch(watch->inotify.number, old.directoryWatch);  // once more is harmless
  }
  watch->files = std::move(fresh);
}

void takeFileNotices(FileWatch* watch, int64_t nowNs) {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    ssize_t got = ::read(watch->inotify.number, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) throw Error("read inotify: " + systemReason(got < 0 ? errno : EIO));
    for (ssize_t pos = 0; pos < got;) {
      const auto* notice = reinterpret_cast<const inotify_event*>(buffer + pos);
      bool lost = notice->mask & IN_Q_OVERFLOW;
      bool self = (notice->mask & kSelfNotices) && isWatched(*watch, notice->wd);  // the path leads elsewhere now
      if (lost || self || (notice->len > 0 && concernsWatchedFile(*watch, notice->wd, notice->name))) {
        watch->lastNoticeNs = nowNs;
        if (notice->mask & IN_MODIFY) watch->writing = true;
        if (lost || self || finishesWrite(notice->mask)) watch->writing = false;
      }
      pos += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
    }
  }
}

void noteFileChange(FileWatch* watch, int64_t nowNs) {
  watch->lastNoticeNs = nowNs;
  watch->writing = false;
}

namespace {

// How long the noted change must go without a notice: longer while a file is being written.
int64_t quietNeededNs(const FileWatch& watch) { return watch.writing ? kOpenWriteQuietNs : kFileSettleNs; }

}  // namespace

int settleTimeoutMs(const FileWatch& watch, int64_t nowNs) {
  if (watch.lastNoticeNs < 0) return -1;
  int64_t left = watch.lastNoticeNs + quietNeededNs(watch) - nowNs;
  return left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
}

bool takeSettledChange(FileWatch* watch, int64_t nowNs) {
  if (watch->lastNoticeNs < 0 || nowNs - watch->lastNoticeNs < quietNeededNs(*watch)) return false;
  watch->lastNoticeNs = -1;
  watch->writing = false;
  rewatchFiles(watch);
  return true;
}

bool placesMoved(const FileWatch& watch) {
  size_t at = 0;
  for (const std::string& path : watch.paths)
    for (const WatchedPlace& place : placesOf(path)) {
      if (at == watch.files.size()) return true;
      const WatchedFile& file = watch.files[at++];
      if (file.directory != place.directory || file.name != place.name) return true;
      if (identityOf(place.directory) != std::pair<uint64_t, uint64_t>{file.device, file.inode}) return true;
    }
  return at != watch.files.size();
}
