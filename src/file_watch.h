#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_io.h"

// How long a watched file must go without a change notice before it is read again: a file still
// being written is not read half-way, and the notices of one save (create, write, close, rename)
// lead to one read.
constexpr int64_t kFileSettleNs = 200'000'000;

// One file a FileWatch looks after: the inotify watch of its directory and its name in it.
struct WatchedFile {
  int directoryWatch;  // inotify's watch descriptor of the directory
  std::string name;    // the file's name within the directory
};

// Changes on disk of the bootstrap files, seen through inotify on their directories rather than on
// the files themselves, so that a file replaced by rename (as editors and `git checkout` do) is
// seen as well as one written in place, and a file that is removed and created again.
struct FileWatch {
  FileDescriptor inotify;            // readable while notices wait, for poll(2)
  std::vector<WatchedFile> files;
  int64_t lastNoticeNs = -1;         // monotonic time of the last notice not acted on yet; -1: none
};

// Starts watching `files` (paths as given on the command line); throws Error when the directory of
// one cannot be watched.
FileWatch watchFiles(const std::vector<std::string>& files);

// The directory a path's file is in, as inotify is given it: "." for a bare name.
std::string directoryOf(const std::string& path);

// The name a path's file has in its directory.
std::string baseNameOf(const std::string& path);

// Reads every waiting notice without blocking; one about a watched file (or a lost queue of
// notices) is noted at `nowNs`. Throws Error when inotify cannot be read.
void takeFileNotices(FileWatch* watch, int64_t nowNs);

// Notes a change seen at `nowNs`: the files are to be read once they settled.
void noteFileChange(FileWatch* watch, int64_t nowNs);

// poll(2)'s timeout until the noted change has settled: -1 when none waits (wait without end),
// 0 when it is due now, otherwise the milliseconds left, rounded up.
int settleTimeoutMs(const FileWatch& watch, int64_t nowNs);

// True when a noted change has settled by `nowNs`, and forgets it: the files are to be read now.
bool takeSettledChange(FileWatch* watch, int64_t nowNs);

// The monotonic clock's time now, in nanoseconds.
int64_t monotonicNowNs();
