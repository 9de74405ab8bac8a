#include "signal_watch.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Signals raised while they are blocked wait in the signalfd and come out as requests; SIGHUP
// asks for a new read, SIGTERM and SIGINT to stop, the first of them naming the request.
TEST(SignalWatch, SignalsBecomeRequests) {
  FileDescriptor signals = watchSignals();
  struct Case {
    std::vector<int> raised;
    bool stop, reread;
    std::string stopName;
  } cases[] = {
      {{}, false, false, ""},
      {{SIGHUP}, false, true, ""},
      {{SIGTERM}, true, false, "SIGTERM"},
      {{SIGINT}, true, false, "SIGINT"},
      {{SIGHUP, SIGTERM}, true, true, "SIGTERM"},
  };
  for (const Case& c : cases) {
    for (int sig : c.raised) raise(sig);
    SignalRequests got = takeSignals(signals);
    EXPECT_EQ(got.stop, c.stop);
    EXPECT_EQ(got.reread, c.reread);
    EXPECT_EQ(got.stopName, c.stopName);
  }
}

}  // namespace
