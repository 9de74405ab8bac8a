#include "file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// A fresh directory under the system's temporary one, with a file "out.yml" holding `content` in mode 0640.
std::string directoryWithFile(const std::string& content) {
  char pattern[] = "/tmp/file_io_test-XXXXXX";
  std::string directory = mkdtemp(pattern);
  std::ofstream(directory + "/out.yml") << content;
  chmod((directory + "/out.yml").c_str(), 0640);
  return directory;
}

// The names in `directory`, without "." and "..", in no particular order.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  while (dirent* entry = readdir(dir))
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

// The content of the file `name`.
std::string contentOf(const std::string& name) {
  std::ifstream in(name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(OutputFile, RegularFileIsReplacedWholeWithItsMode) {
  std::string directory = directoryWithFile("old content that is longer\n");
  std::string name = directory + "/out.yml";
  struct stat before;
  ASSERT_EQ(stat(name.c_str(), &before), 0);
  OutputFile output = createOutput(name);
  reserveOutput(&output, 4);
  EXPECT_NE(outputDescriptor(output), output.fd.number);
  EXPECT_EQ(namesIn(directory).size(), 2u);  // the file and the new one beside it
  ASSERT_EQ(writeFully(outputDescriptor(output), "new\n"), 0);
  EXPECT_EQ(contentOf(name), "old content that is longer\n");  // untouched until the rename
  endOutput(&output, 4);
  EXPECT_EQ(closeOutput(&output), "");
  struct stat after;
  ASSERT_EQ(stat(name.c_str(), &after), 0);
  EXPECT_EQ(contentOf(name), "new\n");
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(namesIn(directory), std::vector<std::string>{"out.yml"});
  std::filesystem::remove_all(directory);
}

TEST(OutputFile, UnfinishedReplacementIsRemovedAndTheOldFileKept) {
  std::string directory = directoryWithFile("old\n");
  std::string name = directory + "/out.yml";
  OutputFile output = createOutput(name);
  reserveOutput(&output, 100);
  ASSERT_EQ(writeFully(outputDescriptor(output), "part of a new"), 0);
  EXPECT_EQ(closeOutput(&output), "");  // as a failed export closes it, without endOutput
  EXPECT_EQ(contentOf(name), "old\n");
  EXPECT_EQ(namesIn(directory), std::vector<std::string>{"out.yml"});
  std::filesystem::remove_all(directory);
}

TEST(OutputFile, FileWithTwoLinksIsWrittenInPlace) {
  std::string directory = directoryWithFile("old content that is longer\n");
  std::string name = directory + "/out.yml";
  ASSERT_EQ(link(name.c_str(), (directory + "/other.yml").c_str()), 0);
  OutputFile output = createOutput(name);
  reserveOutput(&output, 4);
  EXPECT_EQ(outputDescriptor(output), output.fd.number);
  ASSERT_EQ(writeFully(outputDescriptor(output), "new\n"), 0);
  endOutput(&output, 4);
  EXPECT_EQ(closeOutput(&output), "");
  EXPECT_EQ(contentOf(directory + "/other.yml"), "new\n");
  std::filesystem::remove_all(directory);
}

TEST(ReadFile, ReadsARegularFileIntoABufferOfItsSize) {
  // A bootstrap file may take most of the memory a run needs: the buffer is sized once from the
  // file's size, not grown by doubling, which would hold an old and a new copy at once.
  std::string content((1 << 20) + 1, 'x');  // just past a power of two
  std::string directory = directoryWithFile(content);
  std::string read = readFile(directory + "/out.yml");
  EXPECT_EQ(read, content);
  EXPECT_LT(read.capacity(), content.size() + content.size() / 8);
  std::filesystem::remove_all(directory);
}
