#include "metrics.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "error.h"
#include "duration.h"
#include "quote.h"

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// The bounds of the heal duration's buckets, in seconds: a heal takes milliseconds on a healthy
// store, seconds when it waits for a lock or a slow member.
const prometheus::Histogram::BucketBoundaries kHealBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1,    2.5,   5, 10};
// The bounds of the lock wait's buckets, in seconds, up to -lock-timeout's default.
const prometheus::Histogram::BucketBoundaries kLockBuckets{0.0005, 0.001, 0.005, 0.01, 0.05, 0.1,
                                                           0.5,    1,     5,     10,   30};

// The metrics, registered once in one registry.
struct Meters {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Counter& driftEvents = BuildCounter()
                                         .Name("keyloom_sync_drift_events_total")
                                         .Help("Keys found drifted from the files")
                                         .Register(*registry)
                                         .Add({});
  prometheus::Family<prometheus::Counter>& heals = BuildCounter()
                                                       .Name("keyloom_sync_heals_total")
                                                       .Help("Keys written back as the files say, by kind of change")
                                                       .Register(*registry);
  prometheus::Counter& healsAdd = heals.Add({{"kind", "add"}});
  prometheus::Counter& healsChange = heals.Add({{"kind", "change"}});
  prometheus::Counter& healsDelete = heals.Add({{"kind", "delete"}});
  prometheus::Counter& healFailures = BuildCounter()
                                          .Name("keyloom_sync_heal_failures_total")
                                          .Help("Heals that could not be written")
                                          .Register(*registry)
                                          .Add({});
  prometheus::Histogram& healDuration = BuildHistogram()
                                            .Name("keyloom_sync_heal_duration_seconds")
                                            .Help("Time from a drift seen to its heal written")
                                            .Register(*registry)
                                            .Add({}, kHealBuckets);
  prometheus::Gauge& contestedKeys = BuildGauge()
                                         .Name("keyloom_sync_contested_keys")
                                         .Help("Keys another writer keeps changing, no longer healed")
                                         .Register(*registry)
                                         .Add({});
  prometheus::Gauge& storeUp = BuildGauge()
                                   .Name("keyloom_sync_store_up")
                                   .Help("1 while the store answers, 0 while it cannot be reached")
                                   .Register(*registry)
                                   .Add({});
  prometheus::Counter& fileErrors = BuildCounter()
                                        .Name("keyloom_sync_file_errors_total")
                                        .Help("Reads of the files that failed or found them unusable")
                                        .Register(*registry)
                                        .Add({});
  prometheus::Gauge& lastReconcile = BuildGauge()
                                         .Name("keyloom_sync_last_reconcile_timestamp_seconds")
                                         .Help("When the store last matched the files, in seconds since the epoch")
                                         .Register(*registry)
                                         .Add({});
  prometheus::Gauge& active = BuildGauge()
                                  .Name("keyloom_sync_active")
                                  .Help("1 while this replica keeps the scope, 0 while it waits as standby")
                                  .Register(*registry)
                                  .Add({});
  prometheus::Counter& storeOutages = BuildCounter()
                                          .Name("keyloom_sync_store_outages_total")
                                          .Help("Times the store could no longer be reached")
                                          .Register(*registry)
                                          .Add({});
  prometheus::Histogram& lockWait = BuildHistogram()
                                        .Name("keyloom_sync_lock_wait_seconds")
                                        .Help("Time a heal waited for the apply lock")
                                        .Register(*registry)
                                        .Add({}, kLockBuckets);
};

// What the health checks answer, set by the watch's thread and read by the server's.
struct Status {
  std::mutex mutex;
  bool firstApplyDone = false;
  bool stopping = false;
  std::string storeProblem;  // why the store cannot be reached, "" while it answers
  std::string fileProblem;   // why the files cannot be used, "" while they are good
  ServiceRole role = ServiceRole::Active;
  std::atomic<int64_t> busySinceNs{0};  // when the loop's turn under way began, 0 while it waits
  int64_t stallLimitNs = 0;             // a turn longer than this is a stuck loop
};

// Everything served, made by serveMetrics and kept for the process's life: the server's threads
// may answer a request until the process exits.
struct Served {
  Meters meters;
  Status status;
  std::unique_ptr<prometheus::Exposer> exposer;
};

Served* served = nullptr;  // null until serveMetrics succeeds

// An HTTP answer of `code` with a short text body; the connection is closed after it.
int answer(mg_connection* connection, int code, const std::string& body) {
  mg_printf(connection,
            "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
            code, code == 200 ? "OK" : "Service Unavailable", body.size());
  mg_write(connection, body.data(), body.size());
  return code;
}

// /healthz's answer: alive until the run stops, unless one turn of the loop takes too long.
int answerHealth(mg_connection* connection) {
  std::lock_guard<std::mutex> hold(served->status.mutex);
  const Status& s = served->status;
  if (s.stopping) return answer(connection, 503, "stopping\n");
  int64_t since = s.busySinceNs.load(std::memory_order_relaxed);
  if (since != 0 && monotonicNowNs() - since > s.stallLimitNs)
    return answer(connection, 503,
                  "stuck: one turn of the watch has taken " + std::to_string((monotonicNowNs() - since) / 1'000'000'000) +
                      " s\n");
  return answer(connection, 200, "ok\n");
}

// /readyz's answer: ready while the store answers and the files are good, once the first apply is
// done (a standby: at once); otherwise why not, the store first.
int answerReadiness(mg_connection* connection) {
  std::lock_guard<std::mutex> hold(served->status.mutex);
  const Status& s = served->status;
  std::string problem;
  if (s.stopping)
    problem = "stopping";
  else if (!s.storeProblem.empty())
    problem = "the store cannot be reached: " + s.storeProblem;
  else if (!s.fileProblem.empty())
    problem = "the files cannot be used: " + s.fileProblem;
  else if (!s.firstApplyDone && s.role != ServiceRole::Standby)  // a standby applies nothing until it takes over
    problem = "the first apply is not done";
  if (!problem.empty()) return answer(connection, 503, "not ready: " + problem + "\n");
  return answer(connection, 200, s.role == ServiceRole::Standby ? "ready-standby\n" : "ready\n");
}

// civetweb's hook before its own handling of each request: answers the two health checks and
// leaves every other path (/metrics: the exposer's handler) to the server.
int answerChecks(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  std::string_view path = request && request->local_uri ? request->local_uri : "";
  if (path == "/healthz") return answerHealth(connection);
  if (path == "/readyz") return answerReadiness(connection);
  return 0;
}

// civetweb's own log lines are not written: the run reports a server that cannot start itself.
int dropLogLine(const mg_connection*, const char*) { return 1; }

// The address to listen on as civetweb's listening_ports names it ("1.2.3.4:80", "[::1]:80", and
// for ":80" every address: "80", or "+80" where civetweb speaks IPv6),
// resolved from `address`, or the option error; *bound gets the socket address for the check of
// why listening failed.
std::string listeningPort(const std::string& address, std::string* port, sockaddr_storage* bound, socklen_t* length) {
  std::string prefix = "flag -metrics: " + quoted(address);
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return prefix + " is not HOST:PORT or :PORT";
  std::string host = address.substr(0, colon), service = address.substr(colon + 1);
  bool everyAddress = host.empty();  // ":PORT", as exporters take it: every address of the host
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (service.find_first_not_of("0123456789") != std::string::npos || service.size() > 5 ||
      std::stoi(service) < 1 || std::stoi(service) > 65535)
    return prefix + " has no port from 1 to 65535";
  // civetweb built without IPv6 (Debian's is) listens on IPv4 addresses only.
  bool ipv6 = mg_check_feature(8) != 0;
  if (everyAddress) host = ipv6 ? "::" : "0.0.0.0";
  in6_addr literal6{};
  if (!ipv6 && inet_pton(AF_INET6, host.c_str(), &literal6) == 1)
    return prefix + ": the metrics server listens on IPv4 addresses only";
  addrinfo hints{};
  hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int failed = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failed != 0)
    return prefix + ": " + (failed == EAI_SYSTEM ? systemReason(errno) : gai_strerror(failed));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, freeaddrinfo);
  char text[INET6_ADDRSTRLEN] = "";
  const void* in = found->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  inet_ntop(found->ai_family, in, text, sizeof text);
  *port = found->ai_family == AF_INET6 ? "[" + std::string(text) + "]:" + service : std::string(text) + ":" + service;
  if (everyAddress) *port = ipv6 ? "+" + service : service;  // civetweb's "+PORT": IPv4 and IPv6 alike
  *length = found->ai_addrlen;
  std::memcpy(bound, found->ai_addr, found->ai_addrlen);
  return "";
}

// Why a server could not listen on `bound`: the system's reason of a bind there.
std::string listenProblem(const sockaddr_storage& bound, socklen_t length) {
  int probe = ::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return systemReason(errno);
  int on = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int failed = ::bind(probe, reinterpret_cast<const sockaddr*>(&bound), length) == 0 ? 0 : errno;
  ::close(probe);
  return failed ? systemReason(failed) : "the HTTP server did not start";
}

// Starts civetweb through prometheus-cpp's exposer with every signal blocked, so that the
// server's threads inherit a full mask and the run's signals reach only its own thread. Returns
// null when the server could not start.
std::unique_ptr<prometheus::Exposer> startExposer(const std::string& port) {
  static CivetCallbacks callbacks;
  callbacks.begin_request = answerChecks;
  callbacks.log_message = dropLogLine;
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", port, "num_threads", "2"}, &callbacks);
  } catch (const std::exception&) {
    // civetweb's exception says only that the server could not start; listenProblem says why.
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return exposer;
}

// Seconds since the epoch, now.
double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string serveMetrics(const std::string& address, int64_t stallLimitNs) {
  std::string port;
  sockaddr_storage bound{};
  socklen_t length = 0;
  if (std::string error = listeningPort(address, &port, &bound, &length); !error.empty()) return error;
  auto made = std::make_unique<Served>();
  made->status.stallLimitNs = stallLimitNs;
  made->exposer = startExposer(port);
  if (!made->exposer) return "flag -metrics: cannot listen on " + quoted(address) + ": " + listenProblem(bound, length);
  made->exposer->RegisterCollectable(made->meters.registry);
  served = made.release();
  return "";
}

void noteLoopWaiting() {
  if (served) served->status.busySinceNs.store(0, std::memory_order_relaxed);
}

void noteLoopBusy(int64_t nowNs) {
  if (served) served->status.busySinceNs.store(nowNs, std::memory_order_relaxed);
}

void noteDrift(size_t keys) {
  if (served) served->meters.driftEvents.Increment(static_cast<double>(keys));
}

void noteHealed(size_t added, size_t changed, size_t deleted, int64_t driftSeenNs) {
  if (!served) return;
  Meters& m = served->meters;
  m.healsAdd.Increment(static_cast<double>(added));
  m.healsChange.Increment(static_cast<double>(changed));
  m.healsDelete.Increment(static_cast<double>(deleted));
  m.healDuration.Observe(static_cast<double>(monotonicNowNs() - driftSeenNs) / 1e9);
}

void noteHealFailed() {
  if (served) served->meters.healFailures.Increment();
}

void noteContestedKeys(size_t keys) {
  if (served) served->meters.contestedKeys.Set(static_cast<double>(keys));
}

void noteStoreUp() {
  if (!served) return;
  served->meters.storeUp.Set(1);
  std::lock_guard<std::mutex> hold(served->status.mutex);
  served->status.storeProblem.clear();
}

void noteStoreDown(const std::string& reason) {
  if (!served) return;
  served->meters.storeUp.Set(0);
  std::lock_guard<std::mutex> hold(served->status.mutex);
  if (served->status.storeProblem.empty()) served->meters.storeOutages.Increment();  // a new outage
  served->status.storeProblem = reason.empty() ? "unknown" : reason;
}

void noteFileError(const std::string& reason) {
  if (!served) return;
  served->meters.fileErrors.Increment();
  std::lock_guard<std::mutex> hold(served->status.mutex);
  served->status.fileProblem = reason.empty() ? "unknown" : reason;
}

void noteFilesGood() {
  if (!served) return;
  std::lock_guard<std::mutex> hold(served->status.mutex);
  served->status.fileProblem.clear();
}

void noteReconciled() {
  if (served) served->meters.lastReconcile.Set(epochSeconds());
}

void noteLockWait(int64_t waitedNs) {
  if (served) served->meters.lockWait.Observe(static_cast<double>(waitedNs) / 1e9);
}

void noteFirstApplyDone() {
  if (!served) return;
  noteStoreUp();
  std::lock_guard<std::mutex> hold(served->status.mutex);
  served->status.firstApplyDone = true;
}

void noteRole(ServiceRole role) {
  if (!served) return;
  served->meters.active.Set(role == ServiceRole::Active ? 1 : 0);
  std::lock_guard<std::mutex> hold(served->status.mutex);
  served->status.role = role;
}

void noteStopping() {
  if (!served) return;
  std::lock_guard<std::mutex> hold(served->status.mutex);
  served->status.stopping = true;
}
