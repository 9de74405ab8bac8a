#include "store_client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "error.h"

namespace {

// What the store answers to a renewal or revocation of a lease it does not have (any more).
const char kLeaseNotFoundText[] = "etcdserver: requested lease not found";

}  // namespace

struct StoreLease {
  int64_t id = 0;
  Duration ttl = 0;
  // What the renewals use, copied from the client, which belongs to the run's own thread.
  std::vector<std::shared_ptr<grpc::Channel>> channels;  // one per listed endpoint, null where it has none
  size_t answered = 0;  // the endpoint that answered last (the grant's, at first): renewals begin there
  Login login;
  bool requireLeader = false;  // the streams carry etcd's hasleader mark

  bool revoked = false;  // storeRevokeLease ran

  std::mutex mutex;
  std::condition_variable wake;             // signalled to stop
  bool stopping = false;
  std::string lost;                         // why the lease may be gone, "" while it is alive
  grpc::ClientContext* stream = nullptr;    // the open keep-alive stream's context, to cancel it
  std::thread renewer;

  // Stops the renewals and joins their thread.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      if (stream) stream->TryCancel();
    }
    wake.notify_all();
    if (renewer.joinable()) renewer.join();
  }

  ~StoreLease();
};

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `until` or until the lease is stopped; true when it was stopped.
bool pauseUntil(StoreLease& lease, Clock::time_point until) {
  std::unique_lock<std::mutex> lock(lease.mutex);
  return lease.wake.wait_until(lock, until, [&] { return lease.stopping; });
}

// Notes that the lease may be gone, with why.
void markLost(StoreLease& lease, const std::string& why) {
  std::lock_guard<std::mutex> lock(lease.mutex);
  if (lease.lost.empty()) lease.lost = why;
}

// gRPC's form of the moment `until` (passed already: now; the far future: never).
gpr_timespec grpcDeadlineAt(Clock::time_point until) {
  if (until == Clock::time_point::max()) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  return grpcDeadlineIn(std::max<int64_t>(0, (until - Clock::now()) / std::chrono::nanoseconds(1)));
}

// Sends the renewals' login on `channel` once, by `until`: the renewals' thread does not touch
// the client, which belongs to the run's own thread. A failed login leaves their token as it was.
SendLogin loginOnChannel(const std::shared_ptr<grpc::Channel>& channel, Clock::time_point until) {
  return [channel, until](const etcdserverpb::AuthenticateRequest& request,
                          etcdserverpb::AuthenticateResponse* response) {
    grpc::ClientContext context;
    context.set_deadline(grpcDeadlineAt(until));
    return etcdserverpb::Auth::NewStub(channel)->Authenticate(&context, request, response);
  };
}

// The keep-alive stream's operations, as tags on its completion queue.
enum KeepAliveOp : intptr_t { kStarted = 1, kWritten, kRead, kFinished };

// The keep-alive stream's operations in flight.
struct InFlight {
  bool started = false, written = false, read = false;
  bool any() const { return started || written || read; }
};

// What taking the completions of the operations in flight came to.
enum class Collected { kAll, kFailed, kTimedOut };

// Takes completions until no operation is in flight, one fails (unless `throughFailures`), or
// `until` passes.
Collected collect(grpc::CompletionQueue& queue, InFlight& inFlight, Clock::time_point until,
                  bool throughFailures = false) {
  gpr_timespec deadline = grpcDeadlineAt(until);
  Collected collected = Collected::kAll;
  while (inFlight.any()) {
    void* tag;
    bool ok;
    if (queue.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return Collected::kTimedOut;
    switch (reinterpret_cast<intptr_t>(tag)) {
      case kStarted: inFlight.started = false; break;
      case kWritten: inFlight.written = false; break;
      case kRead: inFlight.read = false; break;
      default: break;
    }
    if (!ok) collected = Collected::kFailed;
    if (!ok && !throughFailures) break;
  }
  return collected;
}

// A renewal's answer waited for after the end of its time, as it is read only then.
constexpr auto kAnswerGrace = std::chrono::milliseconds(100);
// The shortest time a renewal's answer gets; and the pause after a stream that failed at once.
constexpr auto kMinAnswerTime = std::chrono::milliseconds(100);

// When the answer to a renewal sent at `sent` must be in: a third of the time to live, or, when less
// is left before the lease would expire, half of what is left, so that a member that does not answer
// leaves time for the next one.
Clock::time_point answerDue(const StoreLease& lease, Clock::time_point sent, Clock::time_point renewed) {
  const auto ttl = std::chrono::nanoseconds(lease.ttl);
  auto share = std::max<Clock::duration>((renewed + ttl - sent) / 2, kMinAnswerTime);
  return sent + std::min<Clock::duration>(ttl / 3, share);
}

// One keep-alive stream on `channel`, its first renewal sent at once: a renewal every third of
// the time to live until one misses its answer, the stream ends, the lease is stopped, or the store
// says the lease is gone. Each renewal's answer is taken when it is due (answerDue), so that a
// renewal wakes the process only to send and to receive. Returns the stream's end as a text ("" when
// stopped or lost); *renewed is when the last renewal that got through was sent, *answered whether
// one on this stream did.
std::string keepAliveStream(StoreLease& lease, const std::shared_ptr<grpc::Channel>& channel,
                            Clock::time_point* renewed, bool* answered) {
  const auto third = std::chrono::nanoseconds(lease.ttl / 3);
  auto stub = etcdserverpb::Lease::NewStub(channel);
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  addToken(lease.login, &context);
  if (lease.requireLeader) context.AddMetadata(kRequireLeaderKey, kRequireLeaderValue);
  {
    std::lock_guard<std::mutex> lock(lease.mutex);
    if (lease.stopping) return "";
    lease.stream = &context;
  }
  Clock::time_point sent = Clock::now();
  auto stream = stub->PrepareAsyncLeaseKeepAlive(&context, &queue);
  InFlight inFlight;
  stream->StartCall(reinterpret_cast<void*>(kStarted));
  inFlight.started = true;
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(lease.id);
  etcdserverpb::LeaseKeepAliveResponse response;
  bool stopped = false;
  // Writes wait for the stream to be open, within the first answer's time.
  Collected got = collect(queue, inFlight, answerDue(lease, sent, *renewed));
  for (; got == Collected::kAll;) {
    stream->Write(request, reinterpret_cast<void*>(kWritten));
    stream->Read(&response, reinterpret_cast<void*>(kRead));
    inFlight.written = inFlight.read = true;
    Clock::time_point due = answerDue(lease, sent, *renewed);
    if ((stopped = pauseUntil(lease, due))) break;
    got = collect(queue, inFlight, std::max(due, Clock::now()) + kAnswerGrace);
    if (got != Collected::kAll) break;
    if (response.ttl() <= 0) {
      markLost(lease, "the store no longer has lease " + std::to_string(lease.id));
      stopped = true;
      break;
    }
    *renewed = sent;
    *answered = true;
    if ((stopped = pauseUntil(lease, sent + third))) break;
    sent = Clock::now();
  }
  {
    std::lock_guard<std::mutex> lock(lease.mutex);
    lease.stream = nullptr;
  }
  // Cancelled, every operation in flight completes at once; the stream is finished after them.
  context.TryCancel();
  collect(queue, inFlight, Clock::time_point::max(), true);
  grpc::Status status;
  stream->Finish(&status, reinterpret_cast<void*>(kFinished));
  // The queue hands out every completion left, the finish's included, before it reports its end.
  queue.Shutdown();
  void* tag;
  bool ok;
  while (queue.Next(&tag, &ok)) {
  }
  if (stopped) return "";
  if (got == Collected::kTimedOut)
    return "the store did not answer a renewal of lease " + std::to_string(lease.id) + " in time";
  return status.ok() ? "the store ended the keep-alive stream" : statusText(status);
}

// The first endpoint from `from` on, in the endpoints' order and round, whose connection is ready,
// waiting for one until `until`; npos when the lease was stopped or none became ready in time.
size_t readyEndpoint(StoreLease& lease, size_t from, Clock::time_point until) {
  const size_t n = lease.channels.size();
  for (;;) {
    for (size_t k = 0; k < n; ++k) {
      size_t i = (from + k) % n;
      if (lease.channels[i] && lease.channels[i]->GetState(true) == GRPC_CHANNEL_READY) return i;
    }
    if (Clock::now() >= until || pauseUntil(lease, std::min(until, Clock::now() + kMinAnswerTime)))
      return std::string::npos;
  }
}

// The renewing thread: keep-alive streams one after another until the lease is stopped, or is gone,
// or no renewal got through within its time to live. Renewals go to the endpoint that answered last
// while it is ready and answers; a renewal that misses its answer, or a stream that ends, moves on
// at once to the next ready endpoint in the endpoints' order.
void renewLease(StoreLease* lease, Clock::time_point granted) {
  const auto ttl = std::chrono::nanoseconds(lease->ttl);
  Clock::time_point renewed = granted;
  Clock::time_point next = granted + ttl / 3;
  size_t at = lease->answered;
  std::string ended = "no endpoint's connection was ready";
  for (;;) {
    if (pauseUntil(*lease, next)) return;
    size_t i = readyEndpoint(*lease, at, renewed + ttl);
    if (i == std::string::npos) {
      if (Clock::now() - renewed >= ttl)
        markLost(*lease, "no renewal of lease " + std::to_string(lease->id) +
                             " got through within its time to live: " + ended);
      return;
    }
    bool answered = false;
    Clock::time_point opened = Clock::now();
    ended = keepAliveStream(*lease, lease->channels[i], &renewed, &answered);
    if (ended.empty()) return;
    if (Clock::now() - renewed >= ttl) {
      markLost(*lease, "no renewal of lease " + std::to_string(lease->id) + " got through within its time to live: " +
                           ended);
      return;
    }
    if (answered) lease->answered = i;
    // A token the store no longer accepts is renewed once per stream, as for every other request,
    // and the renewal is repeated on the same endpoint; any other end moves on to the next one.
    bool tokenRenewed = false;
    bool loggedIn = renewStaleToken(&lease->login, ended, &tokenRenewed, loginOnChannel(lease->channels[i], renewed + ttl));
    at = loggedIn ? i : i + 1;
    next = Clock::now();
    // A stream that failed at once is not opened again at once.
    if (!answered && Clock::now() - opened < kMinAnswerTime) next += kMinAnswerTime;
  }
}

// One attempt at revoking the lease, waiting a second at most, its answer ignored: for a lease
// dropped without storeRevokeLease, which would otherwise hold its keys until it expires.
void revokeOnce(const StoreLease& lease) {
  etcdserverpb::LeaseRevokeRequest request;
  request.set_id(lease.id);
  etcdserverpb::LeaseRevokeResponse response;
  grpc::ClientContext context;
  context.set_deadline(grpcDeadlineIn(1'000'000'000));
  addToken(lease.login, &context);
  [[maybe_unused]] grpc::Status status =
      etcdserverpb::Lease::NewStub(lease.channels[lease.answered])->LeaseRevoke(&context, request, &response);
}

}  // namespace

StoreLease::~StoreLease() {
  stop();
  if (!revoked) revokeOnce(*this);
}

Lease storeGrantLease(const Store& store, Duration ttl, Deadline deadline) {
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(std::max<int64_t>(1, ttl / 1'000'000'000));
  etcdserverpb::LeaseGrantResponse response;
  Clock::time_point sent;  // when the attempt that got the answer was sent: the lease lives from then
  size_t answered = 0;     // the endpoint that answered
  invoke(*store, deadline, request.ByteSizeLong(), true, [&](Endpoint& endpoint, grpc::ClientContext* context) {
    sent = Clock::now();
    answered = static_cast<size_t>(&endpoint - store->endpoints.data());
    return etcdserverpb::Lease::NewStub(endpoint.channel)->LeaseGrant(context, request, &response);
  });
  if (!response.error().empty()) throw Error(response.error());
  auto lease = std::make_shared<StoreLease>();
  lease->id = response.id();
  lease->ttl = response.ttl() * 1'000'000'000;
  for (const Endpoint& endpoint : store->endpoints) lease->channels.push_back(endpoint.channel);
  lease->answered = answered;
  lease->login = store->login;
  lease->requireLeader = store->faults.requireLeader;
  lease->renewer = std::thread(renewLease, lease.get(), sent);
  return lease;
}

int64_t leaseId(const Lease& lease) { return lease->id; }

std::string leaseLost(const Lease& lease) {
  std::lock_guard<std::mutex> lock(lease->mutex);
  return lease->lost;
}

void storeRevokeLease(const Store& store, const Lease& lease, Deadline deadline) {
  lease->stop();
  lease->revoked = true;
  etcdserverpb::LeaseRevokeRequest request;
  request.set_id(lease->id);
  etcdserverpb::LeaseRevokeResponse response;
  invoke(*store, deadline, request.ByteSizeLong(), true, [&](Endpoint& endpoint, grpc::ClientContext* context) {
    grpc::Status status = etcdserverpb::Lease::NewStub(endpoint.channel)->LeaseRevoke(context, request, &response);
    return status.error_message() == kLeaseNotFoundText ? grpc::Status::OK : status;
  });
}
