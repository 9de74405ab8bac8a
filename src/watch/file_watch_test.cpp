#include "file_watch.h"

#include "error.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// A fresh directory, removed with everything in it at the end of the test.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char name[] = "/tmp/file-watch-XXXXXX";
    path = mkdtemp(name);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// True when the watch's descriptor becomes readable within a second and its notices concern a watched file.
bool noticed(FileWatch* watch) {
  pollfd ready{watch->inotify.number, POLLIN, 0};
  if (poll(&ready, 1, 1000) <= 0) return false;
  takeFileNotices(watch, 1);
  return takeSettledChange(watch, 1 + kFileSettleNs);
}

TEST(FileWatch, PathParts) {
  struct Case {
    std::string path, directory, name;
  } cases[] = {
      {"boot.yml", ".", "boot.yml"},
      {"conf/boot.yml", "conf", "boot.yml"},
      {"/boot.yml", "/", "boot.yml"},
      {"/etc/keyloom/boot.yml", "/etc/keyloom", "boot.yml"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directoryOf(c.path), c.directory) << c.path;
    EXPECT_EQ(baseNameOf(c.path), c.name) << c.path;
  }
}

// Each way a file gets a new content is noticed; a change of another file in the directory is not.
TEST(FileWatch, SeesEveryWayAFileChanges) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> change;
    bool seen;
  } cases[] = {
      {"written in place", [](const std::string& d) { writeText(d + "/boot.yml", "a: 2\n"); }, true},
      {"replaced by rename",
       [](const std::string& d) {
         writeText(d + "/.boot.yml.swp", "a: 3\n");
         std::rename((d + "/.boot.yml.swp").c_str(), (d + "/boot.yml").c_str());
       },
       true},
      {"removed", [](const std::string& d) { std::filesystem::remove(d + "/boot.yml"); }, true},
      {"another file written", [](const std::string& d) { writeText(d + "/other.yml", "b: 1\n"); }, false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    writeText(dir.path + "/boot.yml", "a: 1\n");
    FileWatch watch = watchFiles({dir.path + "/boot.yml"});
    c.change(dir.path);
    EXPECT_EQ(noticed(&watch), c.seen) << c.what;
  }
}

TEST(FileWatch, MissingDirectoryFails) {
  EXPECT_THROW(watchFiles({"/nonexistent-dir-of-keyloom/boot.yml"}), Error);
}

// A change is read only once no notice came for kFileSettleNs; each notice starts the wait again.
TEST(FileWatch, ChangesSettleBeforeTheyAreRead) {
  FileWatch watch;
  EXPECT_EQ(settleTimeoutMs(watch, 0), -1);
  EXPECT_FALSE(takeSettledChange(&watch, 10 * kFileSettleNs));
  noteFileChange(&watch, 1000);
  EXPECT_EQ(settleTimeoutMs(watch, 1000), kFileSettleNs / 1'000'000);
  EXPECT_EQ(settleTimeoutMs(watch, 1000 + kFileSettleNs - 1), 1);  // rounded up, never a busy 0
  EXPECT_FALSE(takeSettledChange(&watch, 1000 + kFileSettleNs - 1));
  noteFileChange(&watch, 2000);
  EXPECT_FALSE(takeSettledChange(&watch, 1000 + kFileSettleNs));
  EXPECT_EQ(settleTimeoutMs(watch, 2000 + kFileSettleNs), 0);
  EXPECT_TRUE(takeSettledChange(&watch, 2000 + kFileSettleNs));
  EXPECT_EQ(settleTimeoutMs(watch, 2000 + kFileSettleNs), -1);
}

// The places of a path: the path's own, each link's target, and each linked directory on the way,
// as a ConfigMap volume lays them out.
TEST(FileWatch, PlacesFollowTheLinks) {
  ScratchDir dir;
  const std::string& d = dir.path;
  std::filesystem::create_directory(d + "/..v1");
  writeText(d + "/..v1/app.yml", "a: 1\n");
  std::filesystem::create_directory_symlink("..v1", d + "/..data");
  std::filesystem::create_symlink("..data/app.yml", d + "/app.yml");
  writeText(d + "/plain.yml", "a: 1\n");
  std::vector<WatchedPlace> configMap = {{d, "app.yml"}, {d + "/..data", "app.yml"}, {d, "..data"}};
  EXPECT_EQ(placesOf(d + "/app.yml"), configMap);
  EXPECT_EQ(placesOf(d + "/plain.yml"), (std::vector<WatchedPlace>{{d, "plain.yml"}}));
  std::filesystem::create_symlink("loop", d + "/loop");
  EXPECT_EQ(placesOf(d + "/loop"), (std::vector<WatchedPlace>{{d, "loop"}}));  // a loop ends
}

// A ConfigMap's new version (the ..data link renamed over) is noticed, and after it the new
// version's file written in place too.
TEST(FileWatch, SeesALinkSwappedUnderTheFile) {
  ScratchDir dir;
  const std::string& d = dir.path;
  for (const char* version : {"/..v1", "/..v2"}) {
    std::filesystem::create_directory(d + version);
    writeText(d + version + "/app.yml", "a: 1\n");
  }
  std::filesystem::create_directory_symlink("..v1", d + "/..data");
  std::filesystem::create_symlink("..data/app.yml", d + "/app.yml");
  FileWatch watch = watchFiles({d + "/app.yml"});
  std::filesystem::create_directory_symlink("..v2", d + "/..data_tmp");
  std::rename((d + "/..data_tmp").c_str(), (d + "/..data").c_str());
  EXPECT_TRUE(noticed(&watch));
  writeText(d + "/..v2/app.yml", "a: 2\n");
  EXPECT_TRUE(noticed(&watch));
}

// A file modified and not closed is read after its close, or after kOpenWriteQuietNs without one;
// SIGHUP's request does not wait for a close.
TEST(FileWatch, AnOpenWriteWaitsForItsClose) {
  ScratchDir dir;
  std::string path = dir.path + "/boot.yml";
  writeText(path, "a: 1\n");
  FileWatch watch = watchFiles({path});
  FILE* file = std::fopen(path.c_str(), "w");
  std::fputs("a: 2\n", file);
  std::fflush(file);
  pollfd ready{watch.inotify.number, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 1000), 1);
  takeFileNotices(&watch, 1);
  EXPECT_FALSE(takeSettledChange(&watch, 1 + kFileSettleNs));
  EXPECT_EQ(settleTimeoutMs(watch, 1), kOpenWriteQuietNs / 1'000'000);
  std::fclose(file);
  ASSERT_EQ(poll(&ready, 1, 1000), 1);
  takeFileNotices(&watch, 2);
  EXPECT_TRUE(takeSettledChange(&watch, 2 + kFileSettleNs));
  watch.writing = true;  // a writer that never closes
  watch.lastNoticeNs = 3;
  EXPECT_FALSE(takeSettledChange(&watch, 3 + kOpenWriteQuietNs - 1));
  EXPECT_TRUE(takeSettledChange(&watch, 3 + kOpenWriteQuietNs));
  watch.writing = true;
  noteFileChange(&watch, 4);
  EXPECT_TRUE(takeSettledChange(&watch, 4 + kFileSettleNs));
}

}  // namespace
