#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_io.h"

// How long a watched file must go without a change notice before it is read again: a file still
// being written is not read half-way, and the notices of one save (create, write, close, rename)
// lead to one read.
constexpr int64_t kFileSettleNs = 200'000'000;

// How long a file that was modified but not closed yet may go without a notice before it is read
// anyway: a writer that keeps the file open (or crashed) does not hold the change back for ever.
constexpr int64_t kOpenWriteQuietNs = 5'000'000'000;

// One name a FileWatch looks after: the inotify watch of a directory and a name in it.
struct WatchedFile {
  int directoryWatch;     // inotify's watch descriptor of the directory; -1 when it could not be watched
  std::string name;       // the entry's name within the directory
  std::string directory;  // the directory's path, as placesOf gave it
  uint64_t device = 0, inode = 0;  // the directory watched; 0 when it could not be
};

// A directory and the name of an entry in it whose change may change what a watched path reads.
struct WatchedPlace {
  std::string directory;
  std::string name;
  bool onTheWay = false;  // the entry is a directory on a path's way: only its coming and going count
  bool operator==(const WatchedPlace& other) const { return directory == other.directory && name == other.name; }
};

// Changes on disk of the bootstrap files, seen through inotify on their directories rather than on
// the files themselves, so that a file replaced by rename (as editors and `git checkout` do) is
// seen as well as one written in place, and a file that is removed and created again. The path is
// followed, not the directories it led to: each directory on its way is watched from its parent,
// so that one removed, recreated, renamed over or swapped (`mv cfg cfg.old; mv cfg.new cfg`) is
// seen and watched anew, and a missing one is waited for. A path that is a symbolic link, or runs
// through one, is watched along the chain as well: each link's own directory and each target's (a
// Kubernetes ConfigMap volume swaps its `..data` link).
struct FileWatch {
  FileDescriptor inotify;            // readable while notices wait, for poll(2)
  std::vector<std::string> paths;    // the files as given on the command line
  std::vector<WatchedFile> files;
  int64_t lastNoticeNs = -1;         // monotonic time of the last notice not acted on yet; -1: none
  bool writing = false;              // a file was modified and not closed since: wait for the close
};

// Starts watching `files` (paths as given on the command line); throws Error when inotify cannot
// be set up. A directory missing now is waited for from the nearest one on its way that exists.
FileWatch watchFiles(const std::vector<std::string>& files);

// The places whose changes may change what `path` reads: its own directory and name, each directory
// on its way in its parent, then for each symbolic link it leads through (the file itself or a
// directory on the way), the same for the target. Stops after 40 links, as the kernel does.
std::vector<WatchedPlace> placesOf(const std::string& path);

// Watches the places of the watched paths as they resolve now, so that after a link moved to a new
// target, or a directory was replaced, the directory the path leads to now is watched; places no
// path leads through any more are let go. A place whose directory is missing is not watched: the
// place of that directory's own name, in its parent, waits for it.
void rewatchFiles(FileWatch* watch);

// True when the places of the watched paths are not the ones watched: another list of places, or
// a directory that is now another one (device and inode) or that came or went. For -resync, in
// case a notice was missed.
bool placesMoved(const FileWatch& watch);

// The directory a path's file is in, as inotify is given it: "." for a bare name.
std::string directoryOf(const std::string& path);

// The name a path's file has in its directory.
std::string baseNameOf(const std::string& path);

// Reads every waiting notice without blocking; one about a watched file (or a lost queue of
// notices) is noted at `nowNs`. A modification without a close marks the file as being written:
// it is read after its close (or a rename into place), or after kOpenWriteQuietNs without a
// notice. Throws Error when inotify cannot be read.
void takeFileNotices(FileWatch* watch, int64_t nowNs);

// Notes a change seen at `nowNs` (SIGHUP's request): the files are to be read once they settled,
// without waiting for a writer's close.
void noteFileChange(FileWatch* watch, int64_t nowNs);

// poll(2)'s timeout until the noted change has settled: -1 when none waits (wait without end),
// 0 when it is due now, otherwise the milliseconds left, rounded up.
int settleTimeoutMs(const FileWatch& watch, int64_t nowNs);

// True when a noted change has settled by `nowNs`, and forgets it: the files are to be read now;
// their places are watched again as they resolve now (rewatchFiles).
bool takeSettledChange(FileWatch* watch, int64_t nowNs);
