/*
 * Turns inotify notices about the watched files' directories into one settled change per burst.
 * After watchFiles has set up the watches, takeFileNotices drains the queue and stamps
 * lastNoticeNs; settleTimeoutMs derives poll's timeout from that stamp, and takeSettledChange
 * clears it once kFileSettleNs has gone by without a newer one. The times passed in must all come
 * from one clock, such as monotonicNowNs.
 */
#include "file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "error.h"

namespace {

// The notices that may mean a new content: written and closed, moved or created under the name,
// removed, or written by a writer that keeps the file open.
constexpr uint32_t kNoticeMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MODIFY | IN_ONLYDIR;

// True when a notice of directory watch `wd` about entry `name` concerns a watched file.
bool concernsWatchedFile(const FileWatch& watch, int wd, const char* name) {
  for (const WatchedFile& file : watch.files)
    if (file.directoryWatch == wd && file.name == name) return true;
  return false;
}

}  // namespace

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A slash at index 0 is the root directory itself: "/a.yml" gives "/", where the substring would
  // be empty.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileWatch watchFiles(const std::vector<std::string>& files) {
  FileWatch watch;
  watch.inotify = FileDescriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watch.inotify.number < 0) throw Error("inotify: " + systemReason(errno));
  for (const std::string& path : files) {
    std::string directory = directoryOf(path);
    // inotify returns the same descriptor for a directory it already watches, so files sharing a
    // directory share wd and are told apart by name.
    int wd = inotify_add_watch(watch.inotify.number, directory.c_str(), kNoticeMask);
    if (wd < 0) throw Error("watch " + directory + ": " + systemReason(errno));
    watch.files.push_back({wd, baseNameOf(path)});
  }
  return watch;
}

void takeFileNotices(FileWatch* watch, int64_t nowNs) {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    ssize_t got = ::read(watch->inotify.number, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so EAGAIN means the queue is drained; it is the only normal
    // way out of this loop.
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) throw Error("read inotify: " + systemReason(got < 0 ? errno : EIO));
    for (ssize_t pos = 0; pos < got;) {
      const auto* notice = reinterpret_cast<const inotify_event*>(buffer + pos);
      // An overflow notice names no file, so any watched file may have changed.
      bool lost = notice->mask & IN_Q_OVERFLOW;
      if (lost || (notice->len > 0 && concernsWatchedFile(*watch, notice->wd, notice->name)))
        noteFileChange(watch, nowNs);
      pos += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
    }
  }
}

void noteFileChange(FileWatch* watch, int64_t nowNs) { watch->lastNoticeNs = nowNs; }

int settleTimeoutMs(const FileWatch& watch, int64_t nowNs) {
  if (watch.lastNoticeNs < 0) return -1;
  int64_t left = watch.lastNoticeNs + kFileSettleNs - nowNs;
  // Rounding down would turn the last 500'000 ns into a timeout of 0 and make a polling caller
  // spin; rounded up, it waits 1 ms.
  return left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
}

bool takeSettledChange(FileWatch* watch, int64_t nowNs) {
  if (watch->lastNoticeNs < 0 || nowNs - watch->lastNoticeNs < kFileSettleNs) return false;
  watch->lastNoticeNs = -1;
  return true;
}

int64_t monotonicNowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
