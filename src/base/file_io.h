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

// Where an export writes: an open file and its name, for error texts; and, while a regular file is
// being replaced whole, the temporary file beside it that takes the new content.
struct OutputFile {
  FileDescriptor fd;
  std::string name;
  FileDescriptor replacement;  // the temporary file, open until it is renamed over the file
  std::string replacementPath;  // its path, "" when the file is written in place
  std::string replacedPath;     // the path it is renamed to: the file's, symbolic links followed
};

// The descriptor the new content goes to: the temporary file while one is held, otherwise the file.
int outputDescriptor(const OutputFile& output);

// Flushes the directory that holds `path` to the disk, so that a rename in it lasts; returns 0, or the
// errno value of the open or the fsync that failed.
int syncDirectoryOf(const std::string& path);

// Opens the export's output file for reading and writing, creating it when it is missing; throws
// Error("open NAME: ..."). An existing file keeps its content until the new one is written over it.
OutputFile createOutput(const std::string& name);

// Makes room for a new content of `size` bytes while the output file still holds the old one, so
// that a full disk or a file size limit stops the export before anything is written. A regular file
// with one name, reached through its path (symbolic links followed), that is not one of the
// process's standard descriptors, is replaced whole: a temporary file beside it (in the directory
// of the link's target) gets the old file's owner and mode and the blocks of the new size, and takes
// the new content; endOutput renames it over the file. Where that cannot be done (a read-only
// directory, an owner this process may not give, no room for a second copy), the file is written
// in place: it is given the blocks of its new size (posix_fallocate, which writes them out where the
// filesystem cannot allocate them), and the new content is written over the old one from the start.
// On failure the file is left as it was, and Error("yaml: write error: write NAME: ...") is thrown.
// A terminal, a pipe or another device has no room to make and is written in place.
void reserveOutput(OutputFile* output, uint64_t size);

// Ends the output file after the new content of `size` bytes. A temporary file is flushed to the
// disk and renamed over the file, the directory flushed, and it becomes the output file that
// closeOutput closes (Error "sync TEMP: ...", "rename TEMP NAME: ...", "sync DIRECTORY: ..."); a
// regular file written in place that held more is cut there (Error "truncate NAME: ...").
void endOutput(OutputFile* output, uint64_t size);

// Closes the output file if it is open, and removes a temporary file that was not renamed over it
// (a failed export keeps the old file); returns the error text, or "" when there was nothing to
// close or it closed cleanly.
std::string closeOutput(OutputFile* output);
