#include "store_client.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "error.h"
#include "file_io.h"

struct StoreWatch {
  std::unique_ptr<etcdserverpb::Watch::Stub> stub;
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>> stream;
  FileDescriptor ready;  // an eventfd, readable while updates wait
  std::mutex mutex;
  std::condition_variable changed;   // signalled on each confirmation and at the end
  std::vector<WatchUpdate> waiting;  // updates not yet taken
  size_t created = 0;                // watches the store confirmed
  bool ended = false;
  std::string endError;  // why it ended
  std::mutex writing;    // held by a write after the creation, and by the reader while it finishes the stream
  bool finished = false;  // the reader finished the stream: nothing may be written any more
  std::thread reader;

  ~StoreWatch() {
    context.TryCancel();
    if (reader.joinable()) reader.join();
  }
};

namespace {

// Queues an update and makes the descriptor readable.
void deliver(StoreWatch& watch, WatchUpdate update) {
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    if (update.ended) {
      watch.ended = true;
      watch.endError = update.error;
    }
    watch.waiting.push_back(std::move(update));
  }
  watch.changed.notify_all();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(watch.ready.number, &one, sizeof one);
}

// The watch's thread: reads responses until the stream ends, handing over events as updates.
void readWatch(StoreWatch* watch) {
  etcdserverpb::WatchResponse response;
  while (watch->stream->Read(&response)) {
    if (response.created()) {
      {
        std::lock_guard<std::mutex> lock(watch->mutex);
        ++watch->created;
      }
      watch->changed.notify_all();
    }
    WatchUpdate update;
    update.revision = response.header().revision();
    if (response.canceled()) {
      update.ended = true;
      update.compactRevision = response.compact_revision();
      update.compacted = update.compactRevision > 0;
      update.error = update.compacted ? "the watch's start revision was compacted at revision " +
                                            std::to_string(update.compactRevision)
                     : response.cancel_reason().empty() ? "the store cancelled the watch"
                                                        : response.cancel_reason();
      deliver(*watch, std::move(update));
      watch->context.TryCancel();
      break;
    }
    for (const etcdserverpb::Event& event : response.events())
      update.events.push_back({event.type() == etcdserverpb::Event::DELETE, event.kv().key(), event.kv().value(),
                               event.kv().mod_revision()});
    update.progress = update.events.empty() && !response.created();
    if (!update.events.empty() || !response.created()) deliver(*watch, std::move(update));
  }
  grpc::Status status;
  {
    std::lock_guard<std::mutex> lock(watch->writing);
    watch->finished = true;
    status = watch->stream->Finish();
  }
  bool endedAlready;
  {
    std::lock_guard<std::mutex> lock(watch->mutex);
    endedAlready = watch->ended;
  }
  if (endedAlready) return;
  WatchUpdate end;
  end.ended = true;
  end.error = status.ok() ? "the store ended the watch" : statusText(status);
  deliver(*watch, std::move(end));
}

// A watch's create request for one range, spelled as storeRangeAt spells ranges.
etcdserverpb::WatchRequest createRequest(const std::pair<std::string, std::string>& range, int64_t startRevision) {
  etcdserverpb::WatchRequest request;
  etcdserverpb::WatchCreateRequest* create = request.mutable_create_request();
  create->set_key(range.first.empty() ? std::string(1, '\0') : range.first);
  create->set_range_end(range.second.empty() ? std::string(1, '\0') : range.second);
  create->set_start_revision(startRevision);
  return request;
}

// True for a watch's failure that another member may not have: no answer in time, no leader, no
// connection.
bool isMemberFault(const std::string& error) {
  return error == kDeadlineText || error == kNoLeaderText || error.starts_with("rpc error: code = Unavailable");
}

// One attempt at opening the watch: the stream, its create requests, and the wait for every
// confirmation, which with failover may take a share of the time left. Returns the watch, or null
// with *error set when the stream ended first or the confirmation did not come in time.
Watch openWatch(StoreClient& client, const std::vector<std::pair<std::string, std::string>>& ranges,
                int64_t startRevision, Deadline deadline, std::string* error) {
  auto watch = std::make_shared<StoreWatch>();
  watch->ready = FileDescriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (watch->ready.number < 0) throw Error("eventfd: " + systemReason(errno));
  watch->stub = etcdserverpb::Watch::NewStub(readyChannel(client, deadline));
  addToken(client.login, &watch->context);
  requireLeader(client, &watch->context);
  watch->stream = watch->stub->Watch(&watch->context);
  watch->reader = std::thread(readWatch, watch.get());
  for (const auto& range : ranges)
    if (!watch->stream->Write(createRequest(range, startRevision))) break;  // the reader sees why
  std::unique_lock<std::mutex> lock(watch->mutex);
  Deadline attempt = attemptDeadline(client, deadline);
  auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(remainingNs(attempt));
  watch->changed.wait_until(lock, until, [&] { return watch->created == ranges.size() || watch->ended; });
  if (watch->created == ranges.size()) return watch;
  *error = watch->ended ? watch->endError : kDeadlineText;
  return nullptr;
}

}  // namespace

Watch storeWatch(const Store& store, const std::vector<std::pair<std::string, std::string>>& ranges,
                 int64_t startRevision, Deadline deadline) {
  StoreClient& client = *store;
  prepareStreams(client, deadline);
  std::string error;
  bool renewed = false;
  // With failover, each endpoint in turn gets a share of the time left; the watch stays on the
  // first that confirms it.
  size_t turns = std::max<size_t>(1, client.endpoints.size());
  for (size_t tried = 0; tried < turns;) {
    if (Watch watch = openWatch(client, ranges, startRevision, deadline, &error)) return watch;
    if (remainingNs(deadline) == 0) break;
    // A token the store no longer accepts is renewed once, as for every other request.
    if (renewStaleToken(&client.login, error, &renewed, loginByAttempts(client, deadline, true))) continue;
    if (!client.faults.failover || !isMemberFault(error)) break;
    ++tried;
  }
  if (error == kDeadlineText) failAtDeadline(client);
  throw Error(error);
}

bool requestWatchProgress(const Watch& watch) {
  etcdserverpb::WatchRequest request;
  request.mutable_progress_request();
  std::lock_guard<std::mutex> lock(watch->writing);
  return !watch->finished && watch->stream->Write(request);
}

int watchDescriptor(const Watch& watch) { return watch->ready.number; }

std::vector<WatchUpdate> takeWatchUpdates(const Watch& watch) {
  uint64_t count;
  [[maybe_unused]] ssize_t got = ::read(watch->ready.number, &count, sizeof count);
  std::vector<WatchUpdate> updates;
  std::lock_guard<std::mutex> lock(watch->mutex);
  updates.swap(watch->waiting);
  return updates;
}
