#include "file_watch.h"

#include "error.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// A directory missing at the start is waited for from the nearest directory on the way that
// exists; once made, the file in it is watched.
TEST(FileWatch, AMissingDirectoryIsWaitedFor) {
  ScratchDir dir;
  const std::string& d = dir.path;
  FileWatch watch = watchFiles({d + "/cfg/app/boot.yml"});
  std::filesystem::create_directories(d + "/cfg/app");
  EXPECT_TRUE(noticed(&watch));
  writeText(d + "/cfg/app/boot.yml", "a: 1\n");
  EXPECT_TRUE(noticed(&watch));
  writeText(d + "/cfg/app/boot.yml", "a: 2\n");
  EXPECT_TRUE(noticed(&watch));
}

// A directory on the path replaced in each usual way is noticed, and the file in the new one is
// watched from then on, not the one left behind.
TEST(FileWatch, FollowsThePathWhenADirectoryIsReplaced) {
  struct Case {
    const char* what;
    std::function<void(const std::string& d)> replace;
  } cases[] = {
      {"removed and made again",
       [](const std::string& d) {
         std::filesystem::rename(d + "/cfg", d + "/cfg.old");  // kept, to check it is no longer watched
         ASSERT_EQ(::mkdir((d + "/cfg").c_str(), 0755), 0);
         writeText(d + "/cfg/boot.yml", "a: 2\n");
       }},
      {"swapped",
       [](const std::string& d) {
         std::filesystem::create_directory(d + "/cfg.new");
         writeText(d + "/cfg.new/boot.yml", "a: 2\n");
         std::filesystem::rename(d + "/cfg", d + "/cfg.old");
         std::filesystem::rename(d + "/cfg.new", d + "/cfg");
       }},
      {"renamed over",
       [](const std::string& d) {
         std::filesystem::create_directory(d + "/cfg.new");
         writeText(d + "/cfg.new/boot.yml", "a: 2\n");
         std::filesystem::create_directory(d + "/cfg.old");
         std::filesystem::rename(d + "/cfg", d + "/cfg.old/cfg");
         std::filesystem::rename(d + "/cfg.new", d + "/cfg");
       }},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string& d = dir.path;
    std::filesystem::create_directory(d + "/cfg");
    writeText(d + "/cfg/boot.yml", "a: 1\n");
    FileWatch watch = watchFiles({d + "/cfg/boot.yml"});
    c.replace(d);
    EXPECT_TRUE(noticed(&watch)) << c.what;
    EXPECT_FALSE(placesMoved(watch)) << c.what;
    writeText(d + "/cfg/boot.yml", "a: 3\n");
    EXPECT_TRUE(noticed(&watch)) << c.what;
    std::filesystem::create_directories(d + "/cfg.old/cfg");
    writeText(d + "/cfg.old/boot.yml", "a: 4\n");
    writeText(d + "/cfg.old/cfg/boot.yml", "a: 4\n");
    EXPECT_FALSE(noticed(&watch)) << c.what;
  }
}

// A directory that only lies on the path's way wakes nothing for the writes of the files in it.
TEST(FileWatch, WritesBesideADirectoryOnTheWayWakeNothing) {
  ScratchDir dir;
  const std::string& d = dir.path;
  std::filesystem::create_directory(d + "/cfg");
  writeText(d + "/other.yml", "b: 1\n");
  FileWatch watch = watchFiles({d + "/cfg/boot.yml"});
  writeText(d + "/other.yml", "b: 2\n");
  pollfd ready{watch.inotify.number, POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 200), 0);
}

// A directory of a link's target, on the way to the file, removed and made again.
TEST(FileWatch, FollowsALinksTargetWhenItsDirectoryIsReplaced) {
  ScratchDir dir;
  const std::string& d = dir.path;
  std::filesystem::create_directories(d + "/real/dir");
  writeText(d + "/real/dir/boot.yml", "a: 1\n");
  std::filesystem::create_symlink("real/dir/boot.yml", d + "/boot.yml");
  FileWatch watch = watchFiles({d + "/boot.yml"});
  std::filesystem::remove_all(d + "/real/dir");
  EXPECT_TRUE(noticed(&watch));
  std::filesystem::create_directory(d + "/real/dir");
  writeText(d + "/real/dir/boot.yml", "a: 2\n");
  EXPECT_TRUE(noticed(&watch));
  writeText(d + "/real/dir/boot.yml", "a: 3\n");
  EXPECT_TRUE(noticed(&watch));
}

// A directory replaced while its notices were not taken: the places no longer match the ones
// watched (device and inode), until they are watched again.
TEST(FileWatch, PlacesMovedComparesEachDirectory) {
  ScratchDir dir;
  const std::string& d = dir.path;
  std::filesystem::create_directory(d + "/cfg");
  FileWatch watch = watchFiles({d + "/cfg/boot.yml"});
  EXPECT_FALSE(placesMoved(watch));
  std::filesystem::rename(d + "/cfg", d + "/cfg.old");
  std::filesystem::create_directory(d + "/cfg");
  EXPECT_TRUE(placesMoved(watch));
  rewatchFiles(&watch);
  EXPECT_FALSE(placesMoved(watch));
  std::filesystem::remove(d + "/cfg");
  EXPECT_TRUE(placesMoved(watch));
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
  // The directories on the way to the scratch directory, each in its parent: /tmp in /, ...
  std::vector<WatchedPlace> way = {{"/", "tmp"}, {"/tmp", baseNameOf(d)}};
  auto with = [&](std::vector<WatchedPlace> first, std::vector<WatchedPlace> then) {
    first.insert(first.end(), way.begin(), way.end());
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  EXPECT_EQ(placesOf(d + "/app.yml"), with({{d, "app.yml"}}, {{d + "/..data", "app.yml"}, {d, "..data"}}));
  EXPECT_EQ(placesOf(d + "/plain.yml"), with({{d, "plain.yml"}}, {}));
  std::filesystem::create_symlink("loop", d + "/loop");
  EXPECT_EQ(placesOf(d + "/loop"), with({{d, "loop"}}, {}));  // a loop ends
  EXPECT_EQ(placesOf("cfg/./app/boot.yml"),
            (std::vector<WatchedPlace>{{"cfg/./app", "boot.yml"}, {".", "cfg"}, {"cfg/.", "app"}}));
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
