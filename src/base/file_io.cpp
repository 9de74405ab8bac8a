#include "file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "error.h"

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : number(std::exchange(other.number, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    number = std::exchange(other.number, -1);
  }
  return *this;
}

// A close error here has no one to report to: descriptors whose close matters are closed with close().
FileDescriptor::~FileDescriptor() { close(); }

int FileDescriptor::close() {
  if (number < 0) return 0;
  int rc = ::close(std::exchange(number, -1));
  return rc == 0 ? 0 : errno;
}

bool awaitDescriptor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd watched{fd, events, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

namespace {

// Everything left to read from `fd`; `name` names it in the error ("read NAME: ...").
std::string readAll(int fd, const std::string& name) {
  std::string content;
  // A regular file's buffer is sized once: grown by doubling, it would hold two copies at its peak.
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
    content.reserve(static_cast<size_t>(status.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      throw Error("read " + name + ": " + systemReason(err));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace

std::string readFile(const std::string& name) {
  FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.number < 0) {
    int err = errno;
    throw Error("open " + name + ": " + systemReason(err));
  }
  return readAll(file.number, name);
}

std::string readStandardInput() { return readAll(STDIN_FILENO, "standard input"); }

int writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int writeFully(const FileDescriptor& file, std::string_view bytes) { return writeFully(file.number, bytes); }

OutputFile createOutput(const std::string& name) {
  FileDescriptor file(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (file.number < 0) {
    int err = errno;
    throw Error("open " + name + ": " + systemReason(err));
  }
  OutputFile output;
  output.fd = std::move(file);
  output.name = name;
  return output;
}

namespace {

// The output file's status; throws Error(context + " NAME: ...") when it cannot be read.
struct stat outputStatus(const OutputFile& output, const char* context) {
  struct stat status;
  if (::fstat(output.fd.number, &status) != 0) {
    int err = errno;
    throw Error(std::string(context) + " " + output.name + ": " + systemReason(err));
  }
  return status;
}

}  // namespace

int outputDescriptor(const OutputFile& output) {
  return output.replacementPath.empty() ? output.fd.number : output.replacement.number;
}

int syncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.number < 0 || ::fsync(dir.number) != 0) return errno;
  return 0;
}

namespace {

// True when two statuses describe the same file.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path to rename a new content over, or "" when the file must be written in place: renaming
// would part it from what a user relies on when it has several names (hard links) or is one of the
// process's standard descriptors (-file /dev/stdout), and a path that no longer leads to it (the
// file was moved since it was opened) is not the file's. Symbolic links are followed, so that the
// link stays and its target is replaced.
std::string replaceablePath(const OutputFile& output, const struct stat& status) {
  if (status.st_nlink != 1) return "";
  for (int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat other;
    if (::fstat(standard, &other) == 0 && sameFile(other, status)) return "";
  }
  char* resolved = ::realpath(output.name.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string path(resolved);
  std::free(resolved);
  struct stat named;
  if (::stat(path.c_str(), &named) != 0 || !sameFile(named, status)) return "";
  return path;
}

// Removes the temporary file, if one is held; nothing of it is left.
void dropReplacement(OutputFile* output) {
  if (output->replacementPath.empty()) return;
  output->replacement.close();
  ::unlink(output->replacementPath.c_str());
  output->replacementPath.clear();
}

// Starts replacing the regular file whole: a temporary file beside it, with its owner and mode and
// room for `size` bytes. False, with nothing left behind, when any step fails: the file is then
// written in place, whose own room check reports a full disk or a size limit.
bool beginReplacement(OutputFile* output, const struct stat& status, uint64_t size) {
  std::string target = replaceablePath(*output, status);
  if (target.empty()) return false;
  std::string temporary = target.substr(0, target.rfind('/') + 1) + ".keyloom-export-XXXXXX";
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.number < 0) return false;
  output->replacement = std::move(file);
  output->replacementPath = temporary;
  output->replacedPath = target;
  struct stat created;
  bool ready = ::fstat(output->replacement.number, &created) == 0 &&
               ((created.st_uid == status.st_uid && created.st_gid == status.st_gid) ||
                ::fchown(output->replacement.number, status.st_uid, status.st_gid) == 0) &&
               // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
               ::fchmod(output->replacement.number, status.st_mode & 07777) == 0;
  if (ready && size > 0) {
    int err;
    do err = ::posix_fallocate(output->replacement.number, 0, static_cast<off_t>(size));
    while (err == EINTR);
    ready = err == 0;
  }
  if (!ready) dropReplacement(output);
  return ready;
}

// Puts the temporary file in the file's place: flushed, renamed over the path it was made for, and
// that directory flushed, so that after a crash the path holds the old content or the new. From
// then on it is the output file, which closeOutput closes (and whose failed close it reports).
void finishReplacement(OutputFile* output) {
  const std::string& temporary = output->replacementPath;
  int err = ::fsync(output->replacement.number) == 0 ? 0 : errno;
  std::string failure = err ? "sync " + temporary + ": " + systemReason(err) : "";
  if (!err && ::rename(temporary.c_str(), output->replacedPath.c_str()) != 0) {
    err = errno;
    failure = "rename " + temporary + " " + output->name + ": " + systemReason(err);
  }
  if (err) {
    dropReplacement(output);
    throw Error(failure);
  }
  output->fd = std::move(output->replacement);  // the replaced file's descriptor is let go
  output->replacementPath.clear();
  if (int dirErr = syncDirectoryOf(output->replacedPath)) {
    const std::string& path = output->replacedPath;
    throw Error("sync " + path.substr(0, std::max<size_t>(path.rfind('/'), 1)) + ": " + systemReason(dirErr));
  }
}

}  // namespace

void reserveOutput(OutputFile* output, uint64_t size) {
  const struct stat before = outputStatus(*output, "yaml: write error: write");
  if (!S_ISREG(before.st_mode)) return;
  if (beginReplacement(output, before, size)) return;
  if (size == 0) return;
  int err;
  do err = ::posix_fallocate(output->fd.number, 0, static_cast<off_t>(size));
  while (err == EINTR);
  if (err == 0) return;
  // An allocation that failed part of the way may have lengthened the file with zeros past its old
  // end; cutting it back to its old size gives back exactly the old content.
  std::string failure = "yaml: write error: write " + output->name + ": " + systemReason(err);
  struct stat after;
  if (::fstat(output->fd.number, &after) == 0 && after.st_size != before.st_size &&
      ::ftruncate(output->fd.number, before.st_size) != 0) {
    int cutErr = errno;
    failure += "; truncate " + output->name + ": " + systemReason(cutErr);
  }
  throw Error(failure);
}

void endOutput(OutputFile* output, uint64_t size) {
  if (!output->replacementPath.empty()) return finishReplacement(output);
  const struct stat status = outputStatus(*output, "truncate");
  if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > size &&
      ::ftruncate(output->fd.number, static_cast<off_t>(size)) != 0) {
    int err = errno;
    throw Error("truncate " + output->name + ": " + systemReason(err));
  }
}

std::string closeOutput(OutputFile* output) {
  dropReplacement(output);
  if (output->fd.number < 0) return "";
  int err = output->fd.close();
  return err == 0 ? "" : "close " + output->name + ": " + systemReason(err);
}
