#include "quiet_engine.h"

#include <grpc/event_engine/event_engine.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using grpc_event_engine::experimental::EventEngine;

namespace {

// What the engine's closures did, in order, for the test's thread to wait on.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::string ran;

  void add(char c) {
    std::lock_guard<std::mutex> lock(mutex);
    ran += c;
    changed.notify_all();
  }
  // Waits until `count` closures ran, a few seconds at most; what ran by then.
  std::string waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 5s, [&] { return ran.size() >= count; });
    return ran;
  }
};

}  // namespace

TEST(QuietEngine, RunsTimersInTheOrderTheyAreDueAndClosuresAtOnce) {
  Record record;  // outlives the engine, whose thread may still hold a closure
  auto engine = makeQuietEngine();
  engine->RunAfter(60ms, [&] { record.add('c'); });
  engine->RunAfter(20ms, [&] { record.add('b'); });
  engine->Run([&] { record.add('a'); });
  EXPECT_EQ("abc", record.waitFor(3));
}

TEST(QuietEngine, CancelStopsATimerNotYetDueOnly) {
  Record record;
  auto engine = makeQuietEngine();
  EventEngine::TaskHandle cancelled = engine->RunAfter(30ms, [&] { record.add('x'); });
  EventEngine::TaskHandle ran = engine->RunAfter(1ms, [&] { record.add('a'); });
  EXPECT_TRUE(engine->Cancel(cancelled));
  EXPECT_FALSE(engine->Cancel(cancelled));  // once only
  EXPECT_EQ("a", record.waitFor(1));
  EXPECT_FALSE(engine->Cancel(ran));        // it ran already
  engine->RunAfter(60ms, [&] { record.add('b'); });
  EXPECT_EQ("ab", record.waitFor(2));       // the cancelled one never came in between
}

TEST(QuietEngine, ClosuresRunOnItsOwnThread) {
  Record record;
  auto engine = makeQuietEngine();
  EXPECT_FALSE(engine->IsWorkerThread());
  bool onWorker = false;
  engine->Run([&] {
    onWorker = engine->IsWorkerThread();
    record.add('a');
  });
  ASSERT_EQ("a", record.waitFor(1));
  EXPECT_TRUE(onWorker);
}
