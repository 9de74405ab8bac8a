#include "store_client.h"

#include <grpc/support/log.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "connection_check.h"
#include "endpoint.h"
#include "error.h"
#include "retry.h"

namespace {

// Each connection attempt to an endpoint gives up after this long and is tried again in the background.
constexpr Duration kDialTimeout = 5'000'000'000;
// While waiting for any of several endpoints to become ready, how long to watch each one in turn.
constexpr int64_t kWatchSliceNs = 5'000'000;
// With keep-alive: a ping after this long without one while calls are open, and how long its answer
// may take before the connection is closed. etcd's servers take a ping every 5 s at most and
// close connections that ping more often; a frozen member is noticed within their sum.
constexpr int kKeepAliveTimeMs = 6'000;
constexpr int kKeepAliveTimeoutMs = 3'000;
// With fixed windows, how much of a response may be on its way before the client has read it.
constexpr int kFixedWindowBytes = 4 << 20;
// With failover, the shortest share of the time left that an attempt gets.
constexpr int64_t kMinAttemptShareNs = 100'000'000;

// What an endpoint without a connection is reported with when checking it again finds nothing wrong.
const char kAnswersNowText[] = "no connection came up before the deadline; the endpoint answers now";

// What the store answers to a token it no longer accepts: one that expired (JSON web tokens live a
// fixed time), and one issued before users, roles or permissions last changed.
const char kInvalidTokenText[] = "etcdserver: invalid auth token";
const char kOldAuthRevisionText[] = "etcdserver: revision of auth store is old";
// What a store without authentication answers to Authenticate.
const char kAuthNotEnabledText[] = "etcdserver: authentication is not enabled";

}  // namespace

int64_t remainingNs(Deadline deadline) {
  int64_t now = monotonicNowNs();
  if (deadline.monotonicNs <= now) return 0;
  return deadline.monotonicNs - now;
}

// gRPC's form of the point `ns` nanoseconds from now.
gpr_timespec grpcDeadlineIn(int64_t ns) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(ns, GPR_TIMESPAN));
}

// The text a failed attempt is reported with.
std::string statusText(const grpc::Status& status) {
  return attemptErrorText(static_cast<AttemptCode>(status.error_code()), status.error_message());
}

Deadline deadlineAfter(Duration timeout, std::string_view request) {
  int64_t now = monotonicNowNs();
  if (timeout > 0 && now > INT64_MAX - timeout) return {INT64_MAX, std::string(request)};
  return {now + timeout, std::string(request)};
}

std::string deadlineText(const Deadline& deadline) {
  if (deadline.request.empty()) return kDeadlineText;
  return std::string(kDeadlineText) + " (" + deadline.request + "; -timeout bounds each request)";
}

namespace {

// Every client made in the process, kept for the process's life. Letting go of a client would
// destroy its channels and, with the last one, shut gRPC down, which waits for gRPC's threads and
// took minutes under memory pressure; the process ends with _exit (runProcess) around them instead.
// The list is never freed and stays reachable from here, so a leak check does not count it.
std::vector<Store>& clientsKeptForTheProcess() {
  static auto* kept = new std::vector<Store>();
  return *kept;
}

}  // namespace

Store connectStore(const std::string& endpointList, const Credentials& credentials, const FaultHandling& faults) {
  auto client = std::make_shared<StoreClient>();
  client->faults = faults;
  clientsKeptForTheProcess().push_back(client);
  client->endpointList = splitEndpoints(endpointList);
  client->credentials = credentials;
  client->login = {credentials.user, credentials.password, !credentials.user.empty(), ""};
  client->target = endpointsForDisplay(client->endpointList);
  // An endpoint that can never be used is reported now; the others may still serve every request.
  for (const std::string& endpoint : client->endpointList) {
    std::string problem = endpointProblem(endpoint);
    if (!problem.empty()) logNoConnection(withoutUserInfo(endpoint), problem);
  }
  return client;
}

namespace {

// True when the client speaks TLS: the first endpoint decides for all.
bool speaksTls(const StoreClient& client) {
  const std::vector<std::string>& list = client.endpointList;
  return usesTls(list.empty() ? "" : list.front(), wantsTls(client.credentials));
}

// gRPC logs its own view of failures (handshakes, resets) on standard error. Unless the user asks
// for those lines with GRPC_VERBOSITY or GRPC_TRACE, the store client reports what went wrong in its
// own lines instead: gRPC's lines are dropped, but for its errors when `showErrors`, which come as
// warnings (an error gRPC ends the process after, such as an unknown GRPC_POLL_STRATEGY, is said
// before the abort).
void routeGrpcLog(bool showErrors) {
  for (const char* name : {"GRPC_VERBOSITY", "GRPC_TRACE"}) {
    const char* value = std::getenv(name);
    if (value && *value) return;
  }
  if (!showErrors) {
    gpr_set_log_function([](gpr_log_func_args*) {});
    return;
  }
  gpr_set_log_function([](gpr_log_func_args* args) {
    if (args->severity != GPR_LOG_SEVERITY_ERROR) return;
    std::string line = grpcErrorLine(logTimestamp(), args->file ? args->file : "", args->line,
                                     args->message ? args->message : "");
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

// TLS that does not check the server's certificate at all (ETCDCTL_INSECURE_SKIP_TLS_VERIFY): the
// connection is encrypted, but anyone who can answer on the endpoint's address is taken for the
// store. A client certificate is still presented.
std::shared_ptr<grpc::ChannelCredentials> unverifiedTls(const Credentials& credentials) {
  std::vector<grpc::experimental::IdentityKeyCertPair> identity;
  if (!credentials.certPem.empty()) identity.push_back({credentials.keyPem, credentials.certPem});
  grpc::experimental::TlsChannelCredentialsOptions options;
  // A provider must hold something: without a client certificate there is none at all.
  if (!identity.empty()) {
    options.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(identity));
    options.watch_identity_key_cert_pairs();
  }
  options.set_verify_server_certs(false);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  options.set_check_call_host(false);
  return grpc::experimental::TlsCredentials(options);
}

// The transport of every endpoint, chosen by the first one: TLS for https:// and unixs://, and for
// an endpoint without a scheme when TLS settings are given; plain otherwise.
std::shared_ptr<grpc::ChannelCredentials> channelCredentials(const StoreClient& client) {
  if (!speaksTls(client)) return grpc::InsecureChannelCredentials();
  if (client.credentials.skipVerify) return unverifiedTls(client.credentials);
  // Empty trust roots mean the platform's (or GRPC_DEFAULT_SSL_ROOTS_FILE_PATH's); an empty
  // certificate and key mean none is presented.
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = client.credentials.caPem;
  tls.pem_cert_chain = client.credentials.certPem;
  tls.pem_private_key = client.credentials.keyPem;
  return grpc::SslCredentials(tls);
}

// Pings each connection while calls are open, also while a watch waits without events, so that a
// member that stops answering (a frozen process, a lost link) ends its calls within seconds instead
// of holding them to their deadline. No pings without calls: etcd 3.4's servers count those as
// abuse and close the connection.
void addKeepAlive(grpc::ChannelArguments* args) {
  args->SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveTimeMs);
  args->SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  args->SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // A watch without events sends no data; without these, gRPC stops pinging after two pings.
  args->SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args->SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, kKeepAliveTimeMs);
}

// gRPC follows each message received by a ping that measures the link (a bandwidth-delay probe)
// and then times the next one, several wakings of an idle process per renewal or progress answer.
// Without probes, flow control keeps the window fixed; this one lets a read of megabytes go out in a
// few round trips.
void addFixedWindows(grpc::ChannelArguments* args) {
  args->SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args->SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kFixedWindowBytes);
}

// Opens one channel per endpoint that can be parsed; they connect, and reconnect, in the background.
// This waits for the first request, so that a run without any request never starts gRPC at all.
void openChannels(StoreClient& client) {
  const std::vector<std::string>& list = client.endpointList;
  routeGrpcLog(client.faults.showGrpcErrors);
  // gRPC polls each channel's connections from a timer every 5 s in case no thread waits on them; a
  // watcher always has a thread waiting on its watch. A setting of the user's own is kept.
  if (client.faults.longIdle) setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", 0);
  std::shared_ptr<grpc::ChannelCredentials> credentials = channelCredentials(client);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);  // an export may be hundreds of megabytes
  // Each connection attempt gives up after the dial timeout and is tried again in the background.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
              static_cast<int>(kDialTimeout / 1'000'000));
  if (client.faults.keepAlive) addKeepAlive(&args);
  if (client.faults.longIdle) addFixedWindows(&args);
  for (const std::string& endpoint : list) {
    Endpoint opened;
    std::string target = grpcTarget(endpoint);
    if (!target.empty()) {
      // gRPC would send even loopback connections through a proxy named in the environment
      // (grpc_proxy, https_proxy, http_proxy); a local store is always reached directly.
      grpc::ChannelArguments channelArgs = args;
      if (isLocalTarget(target)) channelArgs.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
      opened.channel = grpc::CreateCustomChannel(target, credentials, channelArgs);
      opened.stub = etcdserverpb::KV::NewStub(opened.channel);
      opened.rangeStub = std::make_unique<RangeStub>(opened.channel);
      opened.auth = etcdserverpb::Auth::NewStub(opened.channel);
      opened.channel->GetState(true);  // start connecting every endpoint now
    }
    client.endpoints.push_back(std::move(opened));
  }
}

// The state of an endpoint's connection, noting when it is up.
grpc_connectivity_state stateOf(Endpoint& endpoint) {
  grpc_connectivity_state state = endpoint.channel->GetState(true);
  if (state == GRPC_CHANNEL_READY) endpoint.everReady = true;
  return state;
}

// The next ready endpoint in turn, waiting for one until the deadline; nullptr when none became ready.
Endpoint* pickReady(StoreClient& client, Deadline deadline) {
  std::vector<Endpoint*> live;
  for (Endpoint& e : client.endpoints)
    if (e.channel) live.push_back(&e);
  size_t n = client.endpoints.size();
  for (;;) {
    for (size_t k = 0; k < n; ++k) {
      size_t i = (client.next + k) % n;
      Endpoint& e = client.endpoints[i];
      if (e.channel && stateOf(e) == GRPC_CHANNEL_READY) {
        client.next = i + 1;
        return &e;
      }
    }
    int64_t left = remainingNs(deadline);
    if (left == 0) return nullptr;
    if (live.empty()) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(left));
      return nullptr;
    }
    // Watch the endpoints one after another; a single one is watched until the deadline.
    for (Endpoint* e : live) {
      int64_t slice = live.size() == 1 ? remainingNs(deadline) : std::min(remainingNs(deadline), kWatchSliceNs);
      if (slice == 0) break;
      grpc_connectivity_state state = stateOf(*e);
      if (state == GRPC_CHANNEL_READY) break;
      e->channel->WaitForStateChange(state, grpcDeadlineIn(slice));
    }
  }
}

// Runs `call` on ready endpoints under the deadline, repeating the attempts that may succeed later.
// `call` is (endpoint, context) -> status. An attempt the store rejected is repeated only when
// `mayRepeat(error text)` says so, after having done what makes a repeat worth it; such an attempt
// was put right, not failed, and writes no line. A refusal that ends the request names `subject`,
// when given, after the store's text: "etcdserver: permission denied (reading /a)".
template <typename Call, typename MayRepeat>
void repeatAttempts(StoreClient& client, Deadline deadline, bool retryUnavailable, Call call, MayRepeat mayRepeat,
                    std::string_view subject = {}) {
  std::string lastError;
  bool logged = false;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt > 0) {
      int64_t pause = retryPauseNs(attempt, client.endpoints.size());
      if (pause >= remainingNs(deadline)) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(remainingNs(deadline)));
        failAtDeadline(client, deadline);
      }
      if (pause > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(pause));
    }
    grpc::Status status(grpc::StatusCode::DEADLINE_EXCEEDED, kDeadlineText);
    if (Endpoint* endpoint = pickReady(client, deadline)) {
      grpc::ClientContext context;
      context.set_deadline(grpcDeadlineIn(remainingNs(attemptDeadline(client, deadline))));
      requireLeader(client, &context);
      status = call(*endpoint, &context);
      if (status.ok()) return;
    }
    lastError = statusText(status);
    bool retried = shouldRetry(static_cast<AttemptCode>(status.error_code()), retryUnavailable);
    if (!retried && remainingNs(deadline) > 0 && mayRepeat(lastError)) continue;
    // A run that idles for hours (-watch) reports a request's first failed attempt only: a store that
    // refuses calls would otherwise fill its log with a line per retry, dozens a second, while it is down.
    if (!logged || !client.faults.longIdle) logFailedAttempt(client.target, attempt, lastError);
    logged = true;
    if (remainingNs(deadline) == 0) failAtDeadline(client, deadline);
    if (!retried) throw Error(subject.empty() ? lastError : lastError + " (" + std::string(subject) + ")");
  }
  throw Error(lastError);
}

// True for the store's answers to a token that a new one would put right.
bool isStaleToken(const std::string& error) { return error == kInvalidTokenText || error == kOldAuthRevisionText; }

// Logs in as the login's user by `send` and keeps the token it answers for every later request. A
// store without authentication says so; then no request carries a token, as with etcd's own
// client. A login that failed without throwing leaves the token as it was.
void logIn(Login* login, const SendLogin& send) {
  etcdserverpb::AuthenticateRequest request;
  request.set_name(login->user);
  request.set_password(login->password);
  etcdserverpb::AuthenticateResponse response;
  grpc::Status status = send(request, &response);
  bool authNotEnabled = !status.ok() && status.error_message() == kAuthNotEnabledText;
  if (!status.ok() && !authNotEnabled) return;
  login->useToken = !authNotEnabled;
  login->token = response.token();
}

// Logs in before the first request of the run that needs the token, under that request's deadline
// and with its retry rule.
void logInFirst(StoreClient& client, Deadline deadline, bool retryUnavailable) {
  if (client.login.useToken && client.login.token.empty())
    logIn(&client.login, loginByAttempts(client, deadline, retryUnavailable));
}

}  // namespace

// The deadline of one attempt: the request's, or with failover and another endpoint listed, half
// the time left (at least kMinAttemptShareNs), so that a member that does not answer leaves time
// for the next one. Repeating an attempt that ran out of its share is safe for keyloom-sync's
// requests: reads change nothing, a guarded transaction applied after all fails its guard the
// second time, and a lease granted twice leaves one unused until its time to live ends.
Deadline attemptDeadline(const StoreClient& client, Deadline deadline) {
  int64_t left = remainingNs(deadline);
  if (!client.faults.failover || client.endpoints.size() < 2) return deadline;
  int64_t share = std::min(left, std::max(left / 2, kMinAttemptShareNs));
  return {monotonicNowNs() + share};
}

// Marks a call as wanting a member with a leader, when the client checks for one.
void requireLeader(const StoreClient& client, grpc::ClientContext* context) {
  if (client.faults.requireLeader) context->AddMetadata(kRequireLeaderKey, kRequireLeaderValue);
}

// Ends a request at its deadline. Before that, each endpoint whose connection was never seen up
// gets a line saying why, found by connecting to it once more now (gRPC keeps the reason to itself);
// endpoints that cannot be used at all were reported when the client was set up.
[[noreturn]] void failAtDeadline(StoreClient& client, const Deadline& deadline) {
  std::vector<std::string> unconnected;  // as shown, in the endpoints' order
  for (size_t i = 0; i < client.endpoints.size(); ++i) {
    Endpoint& endpoint = client.endpoints[i];
    if (!endpoint.channel || endpoint.everReady || stateOf(endpoint) == GRPC_CHANNEL_READY) continue;
    unconnected.push_back(withoutUserInfo(client.endpointList[i]));
  }
  // Side by side: the lines are out about one check's time after the deadline, however many there are.
  std::vector<std::string> problems = connectionProblems(unconnected, speaksTls(client), client.credentials);
  for (size_t i = 0; i < unconnected.size(); ++i)
    logNoConnection(unconnected[i], problems[i].empty() ? kAnswersNowText : problems[i]);
  throw Error(deadlineText(deadline));
}

void addToken(const Login& login, grpc::ClientContext* context) {
  if (login.useToken) context->AddMetadata("token", login.token);
}

SendLogin loginByAttempts(StoreClient& client, Deadline deadline, bool retryUnavailable) {
  return [&client, deadline, retryUnavailable](const etcdserverpb::AuthenticateRequest& request,
                                               etcdserverpb::AuthenticateResponse* response) {
    // A store without authentication answers with a refusal that ends the attempts at once.
    grpc::Status answer;
    repeatAttempts(
        client, deadline, retryUnavailable,
        [&](Endpoint& endpoint, grpc::ClientContext* context) {
          answer = endpoint.auth->Authenticate(context, request, response);
          return answer.error_message() == kAuthNotEnabledText ? grpc::Status::OK : answer;
        },
        [](const std::string&) { return false; });
    return answer;
  };
}

bool renewStaleToken(Login* login, const std::string& error, bool* renewed, const SendLogin& send) {
  if (!login->useToken || *renewed || !isStaleToken(error)) return false;
  *renewed = true;
  logIn(login, send);
  return true;
}

// gRPC's text for a message over the client's limit on what it sends.
std::string tooLargeToSend(size_t requestBytes) {
  return "rpc error: code = ResourceExhausted desc = trying to send message larger than max (" +
         std::to_string(requestBytes) + " vs. " + std::to_string(kMaxRequestBytes) + ")";
}

void invoke(StoreClient& client, Deadline deadline, size_t requestBytes, bool retryUnavailable, const Attempt& call,
            std::string_view subject) {
  if (requestBytes > kMaxRequestBytes) {
    std::string text = tooLargeToSend(requestBytes);
    logFailedAttempt(client.target, 0, text);
    throw Error(text);
  }
  if (client.endpoints.empty()) openChannels(client);
  logInFirst(client, deadline, retryUnavailable);
  bool renewed = false;
  repeatAttempts(
      client, deadline, retryUnavailable,
      [&](Endpoint& endpoint, grpc::ClientContext* context) {
        addToken(client.login, context);
        return call(endpoint, context);
      },
      [&](const std::string& error) {
        return renewStaleToken(&client.login, error, &renewed, loginByAttempts(client, deadline, retryUnavailable));
      },
      subject);
}

void prepareStreams(StoreClient& client, Deadline deadline) {
  if (client.endpoints.empty()) openChannels(client);
  logInFirst(client, deadline, true);
}

std::shared_ptr<grpc::Channel> readyChannel(StoreClient& client, Deadline deadline) {
  Endpoint* endpoint = pickReady(client, deadline);
  if (!endpoint) failAtDeadline(client, deadline);
  return endpoint->channel;
}
