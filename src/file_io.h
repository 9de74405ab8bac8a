#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// An open file descriptor, closed when it goes out of scope unless it was closed before. It can be
// moved but not copied, so that every descriptor is closed exactly once.
struct FileDescriptor {
  int number = -1;  // the descriptor, or -1 when none is held

  FileDescriptor() = default;
  explicit FileDescriptor(int number) : number(number) {}
  // Take over other's descriptor; assignment first closes the one held before.
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  // Closes the descriptor now; returns 0, or the errno value of the failed close. The descriptor
  // is no longer held either way: a close that fails has still released it, so it is never retried.
  int close();
};

// Waits until descriptor `fd` is ready for `events` (poll's POLLIN, POLLOUT) or `deadline` has
// passed; true when it is ready (or has failed: the next read or write says how).
bool awaitDescriptor(int fd, short events, std::chrono::steady_clock::time_point deadline);

// The whole content of the file `name`; throws Error("open NAME: ..." or "read NAME: ...").
std::string readFile(const std::string& name);

// Everything standard input holds, up to its end; throws Error("read standard input: ...").
std::string readStandardInput();

// Writes all of `bytes` to the file descriptor, going on after short writes and interruptions.
// Returns 0, or the errno value of the write that failed.
int writeFully(int fd, std::string_view bytes);

// Writes all of `bytes` to the open file, as writeFully(int, bytes) does.
int writeFully(const FileDescriptor& file, std::string_view bytes);

// Where an export writes: an open file and its name, for error texts.
struct OutputFile {
  FileDescriptor fd;
  std::string name;
};

// Opens the export's output file for reading and writing, creating it when it is missing; throws
// Error("open NAME: ..."). An existing file keeps its content until the new one is written over it.
OutputFile createOutput(const std::string& name);

// Makes room in the output file for a new content of `size` bytes while it still holds the old one,
// so that a full disk or a file size limit stops the export before anything is written: a regular
// file is given the blocks of its new size (posix_fallocate, which writes them out where the
// filesystem cannot allocate them). On failure the file is left as it was, and
// Error("yaml: write error: write NAME: ...") is thrown. A terminal, a pipe or another device has no
// room to make. The new content is then written over the old one from the start.
void reserveOutput(const OutputFile& output, uint64_t size);

// Ends the output file after the new content of `size` bytes: a regular file that held more is cut
// there. Throws Error("truncate NAME: ...").
void endOutput(const OutputFile& output, uint64_t size);

// Closes the output file if it is open; returns the error text, or "" when there was nothing to
// close or it closed cleanly.
std::string closeOutput(OutputFile* output);
