/*
 * Wraps POSIX file calls so that each descriptor has one owner and failures come back as Error
 * texts or errno values. An output file passes through createOutput, reserveOutput, writeFully,
 * endOutput and closeOutput in that order: space is claimed before old content is overwritten, and
 * what remains of longer old content is cut off last. Reading, opening, reserving and cutting
 * throw, whereas writing and closing return their failure.
 */
#include "file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "error.h"

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : number(std::exchange(other.number, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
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
  // The number is given up before the result is known, so a failed close is not repeated on a
  // number that may already belong to another file.
  int rc = ::close(std::exchange(number, -1));
  return rc == 0 ? 0 : errno;
}

bool awaitDescriptor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounding up turns 0.4 ms into 1 ms, so false is returned only once the deadline has passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd watched{fd, events, 0};
    // The cap keeps the value within int; a longer wait goes round the loop again.
    int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return true;
    // True also covers a failed poll, so it does not promise that the descriptor is ready.
    if (ready < 0 && errno != EINTR) return true;
  }
}

namespace {

// Everything left to read from `fd`; `name` names it in the error ("read NAME: ...").
std::string readAll(int fd, const std::string& name) {
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because building the message may change it.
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
    // A write may take only part of the bytes: if 4 of 10 are written, the loop goes on with the
    // other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int writeFully(const FileDescriptor& file, std::string_view bytes) { return writeFully(file.number, bytes); }

OutputFile createOutput(const std::string& name) {
  // There is no O_TRUNC, so the old content survives until it is overwritten and endOutput has to
  // cut off any excess.
  FileDescriptor file(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (file.number < 0) {
    int err = errno;
    throw Error("open " + name + ": " + systemReason(err));
  }
  return OutputFile{std::move(file), name};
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

void reserveOutput(const OutputFile& output, uint64_t size) {
  const struct stat before = outputStatus(output, "yaml: write error: write");
  // Only regular files can be reserved this way, and posix_fallocate rejects a length of zero.
  if (!S_ISREG(before.st_mode) || size == 0) return;
  int err;
  // posix_fallocate returns its error number instead of setting errno.
  do err = ::posix_fallocate(output.fd.number, 0, static_cast<off_t>(size));
  while (err == EINTR);
  if (err == 0) return;
  // An allocation that failed part of the way may have lengthened the file with zeros past its old
  // end; cutting it back to its old size gives back exactly the old content.
  std::string failure = "yaml: write error: write " + output.name + ": " + systemReason(err);
  struct stat after;
  if (::fstat(output.fd.number, &after) == 0 && after.st_size != before.st_size &&
      ::ftruncate(output.fd.number, before.st_size) != 0) {
    int cutErr = errno;
    failure += "; truncate " + output.name + ": " + systemReason(cutErr);
  }
  throw Error(failure);
}

void endOutput(const OutputFile& output, uint64_t size) {
  const struct stat status = outputStatus(output, "truncate");
  // With 100 old bytes and a size of 60 the file is cut to 60; a file no longer than the size is
  // left alone.
  if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > size &&
      ::ftruncate(output.fd.number, static_cast<off_t>(size)) != 0) {
    int err = errno;
    throw Error("truncate " + output.name + ": " + systemReason(err));
  }
}

std::string closeOutput(OutputFile* output) {
  // A second call finds the number at -1 and reports nothing.
  if (output->fd.number < 0) return "";
  int err = output->fd.close();
  return err == 0 ? "" : "close " + output->name + ": " + systemReason(err);
}
