#include "quiet_engine.h"

#include <grpc/event_engine/event_engine.h>
#include <stdlib.h>  // setenv

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>  // std::abort
#include <map>
#include <mutex>
#include <thread>

namespace {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;

// gRPC's event engine for a process that idles for hours: closures and timers run on one thread
// that sleeps until the next timer is due, and not at all while none is set. gRPC's own engine
// looks at its timers every second whether any is set or not. This gRPC's client reaches sockets
// and names through its older I/O layer, so connecting, listening and name lookups are not
// offered here.
class QuietEngine final : public EventEngine {
 public:
  QuietEngine() : worker_([this] { work(); }) {}

  ~QuietEngine() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

  bool IsWorkerThread() override { return std::this_thread::get_id() == worker_.get_id(); }

  void Run(Closure* closure) override { schedule(Duration::zero(), [closure] { closure->Run(); }); }
  void Run(absl::AnyInvocable<void()> closure) override { schedule(Duration::zero(), std::move(closure)); }
  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return schedule(when, [closure] { closure->Run(); });
  }
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
    return schedule(when, std::move(closure));
  }

  bool Cancel(TaskHandle handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = ids_.find(handle.keys[0]);
    if (found == ids_.end()) return false;
    due_.erase(found->second);
    ids_.erase(found);
    return true;
  }

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>,
                                                           const EndpointConfig&,
                                                           std::unique_ptr<MemoryAllocatorFactory>) override {
    unoffered("CreateListener");
  }
  ConnectionHandle Connect(OnConnectCallback, const ResolvedAddress&, const EndpointConfig&, MemoryAllocator,
                           Duration) override {
    unoffered("Connect");
  }
  bool CancelConnect(ConnectionHandle) override { return false; }
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override {
    unoffered("GetDNSResolver");
  }

 private:
  using Clock = std::chrono::steady_clock;
  using Task = absl::AnyInvocable<void()>;
  struct Timer {
    intptr_t id;
    Task task;
  };
  using Queue = std::multimap<Clock::time_point, Timer>;

  // A use gRPC's client is not expected to make of its engine: said loudly, then the process ends.
  [[noreturn]] static void unoffered(const char* what) {
    std::fprintf(stderr, "panic: gRPC asked the watcher's event engine for %s, which it does not offer\n", what);
    std::abort();
  }

  TaskHandle schedule(Duration when, Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    intptr_t id = ++lastId_;
    auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(when);
    auto queued = due_.emplace(at, Timer{id, std::move(task)});
    ids_.emplace(id, queued);
    if (queued == due_.begin()) wake_.notify_one();
    return TaskHandle{{id, 0}};
  }

  // The thread: runs each task when it is due, sleeping until the earliest one.
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (first->first > Clock::now()) {
        wake_.wait_until(lock, first->first);
        continue;
      }
      Task task = std::move(first->second.task);
      ids_.erase(first->second.id);
      due_.erase(first);
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  Queue due_;
  std::map<intptr_t, Queue::iterator> ids_;
  intptr_t lastId_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<EventEngine> makeQuietEngine() { return std::make_unique<QuietEngine>(); }

void quietGrpcForIdling() {
  grpc_event_engine::experimental::SetEventEngineFactory(makeQuietEngine);
  // gRPC polls each channel's connections from a timer every 5 s in case no thread waits on them;
  // a watcher always has a thread waiting on its watch. A setting of the user's own is kept.
  setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", 0);
}
