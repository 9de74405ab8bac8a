#include "file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <utility>

namespace {

// The number of descriptors this process has open.
int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

// A new descriptor open on /dev/null.
int openNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// True while `fd` is an open descriptor.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The address space this process takes now, in bytes.
size_t addressSpace() {
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Reads /dev/zero, which never ends, with 256 MB of address space to spare, until memory runs out;
// exits with status 0 when as many descriptors are open afterwards as before.
[[noreturn]] void readUntilMemoryRunsOut() {
  int before = openDescriptors();
  rlim_t limit = addressSpace() + (256 << 20);
  rlimit room{limit, limit};
  setrlimit(RLIMIT_AS, &room);
  try {
    readFile("/dev/zero");
  } catch (const std::bad_alloc&) {
    int after = openDescriptors();
    std::fprintf(stderr, "open descriptors before %d, after %d\n", before, after);
    std::_Exit(after == before ? 0 : 1);
  }
  std::_Exit(2);
}

}  // namespace

TEST(FileDescriptor, IsClosedExactlyOnce) {
  // A closed descriptor's number goes to the next file opened: a holder closed early, or moved
  // from, must not close that number again when it goes.
  FileDescriptor next;
  {
    FileDescriptor early(openNull());
    int number = early.number;
    EXPECT_EQ(early.close(), 0);
    next = FileDescriptor(openNull());
    ASSERT_EQ(next.number, number);  // the lowest free number is given out again
  }
  EXPECT_TRUE(isOpen(next.number));

  FileDescriptor taker;
  {
    FileDescriptor moved(openNull());
    taker = std::move(moved);
  }
  EXPECT_TRUE(isOpen(taker.number));
}

TEST(ReadFileDeathTest, ReleasesTheDescriptorWhenMemoryRunsOut) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "RLIMIT_AS does not work with AddressSanitizer";
#endif
  // The child is a fresh run of this test alone, so no other thread allocates beside it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(readUntilMemoryRunsOut(), testing::ExitedWithCode(0), "open descriptors before");
}

TEST(AwaitDescriptor, IsTrueOnceReadyAndFalseWhenTheDeadlinePasses) {
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  FileDescriptor reading(ends[0]), writing(ends[1]);
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
  EXPECT_FALSE(awaitDescriptor(reading.number, POLLIN, soon()));
  EXPECT_TRUE(awaitDescriptor(writing.number, POLLOUT, soon()));
  EXPECT_FALSE(awaitDescriptor(writing.number, POLLOUT, std::chrono::steady_clock::now()));
  ASSERT_EQ(0, writeFully(writing, "x"));
  EXPECT_TRUE(awaitDescriptor(reading.number, POLLIN, soon()));
}
