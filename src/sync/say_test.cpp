#include "say.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "error.h"

namespace {

// Runs `step` with standard output on the file `path`, then puts standard output back; returns
// the text of the Error it threw, "" when it threw none.
std::string failureWithStdoutOn(const char* path, void (*step)()) {
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO), target = open(path, O_WRONLY);
  EXPECT_GE(target, 0) << path;
  dup2(target, STDOUT_FILENO);
  close(target);
  std::string failure;
  try {
    step();
  } catch (const Error& e) {
    failure = e.what();
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return failure;
}

}  // namespace

TEST(Say, AFailedWriteThrowsOrIsDroppedAsTheCallerChose) {
  struct Case {
    const char* path;
    void (*step)();
    const char* failure;
  };
  const Case cases[] = {
      {"/dev/full", [] { say("plan\n", IfUnwritten::Throw); }, "write standard output: "},
      {"/dev/full", [] { say("report line\n", IfUnwritten::Drop); }, ""},
      {"/dev/null", [] { say("plan\n", IfUnwritten::Throw); }, ""},
      {"/dev/null", [] { say("report line\n", IfUnwritten::Drop); }, ""},
  };
  for (const Case& c : cases) {
    std::string failure = failureWithStdoutOn(c.path, c.step);
    EXPECT_TRUE(failure.starts_with(c.failure) && failure.empty() == (*c.failure == '\0')) << c.path << ": " << failure;
  }
}
