#include "store.h"

#include <grpc/support/log.h>
#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <google/protobuf/io/coded_stream.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "connection_check.h"
#include "endpoint.h"
#include "error.h"
#include "file_io.h"
#include "kv.grpc.pb.h"
#include "retry.h"

namespace {

// Requests larger than this are refused before they are sent.
constexpr size_t kMaxRequestBytes = 2 * 1024 * 1024;
// While a large response is copied, how much of it is let go before freed memory is returned.
constexpr size_t kTrimEveryBytes = 16 * 1024 * 1024;
// Each connection attempt to an endpoint gives up after this long and is tried again in the background.
constexpr Duration kDialTimeout = 5'000'000'000;
// While waiting for any of several endpoints to become ready, how long to watch each one in turn.
constexpr int64_t kWatchSliceNs = 5'000'000;
// With keep-alive: a ping after this long without one while calls are open, and how long its answer
// may take before the connection is closed. etcd's servers take a ping every 5 s at most and
// close connections that ping more often; a frozen member is noticed within their sum.
constexpr int kKeepAliveTimeMs = 6'000;
constexpr int kKeepAliveTimeoutMs = 3'000;
// With failover, the shortest share of the time left that an attempt gets.
constexpr int64_t kMinAttemptShareNs = 100'000'000;
// etcd's metadata that makes a member without a leader refuse a request, and end a watch when
// it loses its leader.
const char kRequireLeaderKey[] = "hasleader";
const char kRequireLeaderValue[] = "true";

int64_t remainingNs(Deadline deadline) {
  int64_t now = monotonicNowNs();
  if (deadline.monotonicNs <= now) return 0;
  return deadline.monotonicNs - now;
}

// gRPC's form of the point `ns` nanoseconds from now.
gpr_timespec grpcDeadlineIn(int64_t ns) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(ns, GPR_TIMESPAN));
}

// Calls Range by name with a protobuf request and hands back the response as the bytes it came in.
using RangeStub = grpc::TemplatedGenericStub<etcdserverpb::RangeRequest, grpc::ByteBuffer>;

// One endpoint: its own channel, or none when the endpoint could not be parsed.
struct Endpoint {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> stub;
  std::unique_ptr<RangeStub> rangeStub;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
  bool everReady = false;  // its connection was seen up at some point of the run
};

// The text a failed attempt is reported with.
std::string statusText(const grpc::Status& status) {
  return attemptErrorText(static_cast<AttemptCode>(status.error_code()), status.error_message());
}

}  // namespace

struct StoreClient {
  std::vector<std::string> endpointList;  // as given on the command line
  Credentials credentials;          // what TLS connections present, and the user to authenticate as
  bool useToken = false;            // requests carry a token: a user is set and the store has authentication
  std::string token;                // the user's token once authenticated: sent with every request
  std::vector<Endpoint> endpoints;  // one per listed endpoint, opened by the first request
  std::string target;               // the endpoint list as given but without user-info, for diagnostics
  size_t next = 0;                  // where the round over ready endpoints goes on
  std::vector<std::string> fenceKeys;  // keys each guarded transaction requires on fenceLease
  int64_t fenceLease = 0;
  std::string fenceText;            // what a failed fence says about the lock
  FaultHandling faults;             // keep-alive, leader checks and failover, when asked for
};

Deadline deadlineAfter(Duration timeout) {
  int64_t now = monotonicNowNs();
  if (timeout > 0 && now > INT64_MAX - timeout) return {INT64_MAX};
  return {now + timeout};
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
  client->useToken = !credentials.user.empty();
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
// for those lines with GRPC_VERBOSITY or GRPC_TRACE, they are dropped: the store client reports
// what went wrong in its own lines.
void quietGrpcLogUnlessAsked() {
  for (const char* name : {"GRPC_VERBOSITY", "GRPC_TRACE"}) {
    const char* value = std::getenv(name);
    if (value && *value) return;
  }
  gpr_set_log_function([](gpr_log_func_args*) {});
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

// Opens one channel per endpoint that can be parsed; they connect, and reconnect, in the background.
// This waits for the first request, so that a run without any request never starts gRPC at all.
void openChannels(StoreClient& client) {
  const std::vector<std::string>& list = client.endpointList;
  quietGrpcLogUnlessAsked();
  std::shared_ptr<grpc::ChannelCredentials> credentials = channelCredentials(client);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);  // an export may be hundreds of megabytes
  // Each connection attempt gives up after the dial timeout and is tried again in the background.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
              static_cast<int>(kDialTimeout / 1'000'000));
  if (client.faults.keepAlive) addKeepAlive(&args);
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

}  // namespace

namespace {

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

const char kDeadlineText[] = "context deadline exceeded";
// What a member without a leader answers to a request marked with hasleader.
const char kNoLeaderText[] = "etcdserver: no leader";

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

// What an endpoint without a connection is reported with when checking it again finds nothing wrong.
const char kAnswersNowText[] = "no connection came up before the deadline; the endpoint answers now";

// Ends a request at its deadline. Before that, each endpoint whose connection was never seen up
// gets a line saying why, found by connecting to it once more now (gRPC keeps the reason to itself);
// endpoints that cannot be used at all were reported when the client was set up.
[[noreturn]] void failAtDeadline(StoreClient& client) {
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
  throw Error(kDeadlineText);
}

// What the store answers to a token it no longer accepts: one that expired (JSON web tokens live a
// fixed time), and one issued before users, roles or permissions last changed.
const char kInvalidTokenText[] = "etcdserver: invalid auth token";
const char kOldAuthRevisionText[] = "etcdserver: revision of auth store is old";
// What a store without authentication answers to Authenticate.
const char kAuthNotEnabledText[] = "etcdserver: authentication is not enabled";

// Runs `call` on ready endpoints under the deadline, repeating the attempts that may succeed later.
// `call` is (endpoint, context) -> status. An attempt the store rejected is repeated only when
// `mayRepeat(error text)` says so, after having done what makes a repeat worth it; such an attempt
// was put right, not failed, and writes no line. A refusal that ends the request names `subject`,
// when given, after the store's text: "etcdserver: permission denied (reading /a)".
template <typename Call, typename MayRepeat>
void repeatAttempts(StoreClient& client, Deadline deadline, bool retryUnavailable, Call call, MayRepeat mayRepeat,
                    std::string_view subject = {}) {
  std::string lastError;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt > 0) {
      int64_t pause = retryPauseNs(attempt, client.endpoints.size());
      if (pause >= remainingNs(deadline)) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(remainingNs(deadline)));
        failAtDeadline(client);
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
    logFailedAttempt(client.target, attempt, lastError);
    if (remainingNs(deadline) == 0) failAtDeadline(client);
    if (!retried) throw Error(subject.empty() ? lastError : lastError + " (" + std::string(subject) + ")");
  }
  throw Error(lastError);
}

// Logs in as the configured user under the deadline of the request that needs the token, with that
// request's retry rule, and keeps the token for every later request. A store without
// authentication says so; then no request of the run carries a token, as with etcd's own client.
void authenticate(StoreClient& client, Deadline deadline, bool retryUnavailable) {
  etcdserverpb::AuthenticateRequest request;
  request.set_name(client.credentials.user);
  request.set_password(client.credentials.password);
  etcdserverpb::AuthenticateResponse response;
  bool authNotEnabled = false;
  repeatAttempts(
      client, deadline, retryUnavailable,
      [&](Endpoint& endpoint, grpc::ClientContext* context) {
        grpc::Status status = endpoint.auth->Authenticate(context, request, &response);
        authNotEnabled = !status.ok() && status.error_message() == kAuthNotEnabledText;
        return authNotEnabled ? grpc::Status::OK : status;
      },
      [](const std::string&) { return false; });
  client.useToken = !authNotEnabled;
  client.token = response.token();
}

// True for the store's answers to a token that a new one would put right.
bool isStaleToken(const std::string& error) { return error == kInvalidTokenText || error == kOldAuthRevisionText; }

// gRPC's text for a message over the client's limit on what it sends.
std::string tooLargeToSend(size_t requestBytes) {
  return "rpc error: code = ResourceExhausted desc = trying to send message larger than max (" +
         std::to_string(requestBytes) + " vs. " + std::to_string(kMaxRequestBytes) + ")";
}

// One request: refused when too large, otherwise run by repeatAttempts. With a user, the first
// request of the run authenticates first, and every request carries the token; a token the store
// no longer accepts is renewed once per request and the request repeated, within its deadline.
template <typename Call>
void invoke(StoreClient& client, Deadline deadline, size_t requestBytes, bool retryUnavailable, Call call,
            std::string_view subject = {}) {
  if (requestBytes > kMaxRequestBytes) {
    std::string text = tooLargeToSend(requestBytes);
    logFailedAttempt(client.target, 0, text);
    throw Error(text);
  }
  if (client.endpoints.empty()) openChannels(client);
  if (client.useToken && client.token.empty()) authenticate(client, deadline, retryUnavailable);
  bool renewed = false;
  repeatAttempts(
      client, deadline, retryUnavailable,
      [&](Endpoint& endpoint, grpc::ClientContext* context) {
        if (client.useToken) context->AddMetadata("token", client.token);
        return call(endpoint, context);
      },
      [&](const std::string& error) {
        if (!client.useToken || renewed || !isStaleToken(error)) return false;
        renewed = true;
        authenticate(client, deadline, retryUnavailable);
        return true;
      },
      subject);
}

}  // namespace

void storePut(const Store& store, std::string_view key, std::string_view value, Deadline deadline) {
  etcdserverpb::PutRequest request;
  request.set_key(key.data(), key.size());
  request.set_value(value.data(), value.size());
  etcdserverpb::PutResponse response;
  invoke(*store, deadline, request.ByteSizeLong(), false,
         [&](Endpoint& endpoint, grpc::ClientContext* context) {
           return endpoint.stub->Put(context, request, &response);
         });
}

namespace {

// Copies a received message into one block of memory, letting each slice go as soon as it is
// copied and handing the freed memory back to the system as the copy goes on, so that the
// response is held about once, not twice.
RangeResult joinSlices(grpc::ByteBuffer* response) {
  std::vector<grpc::Slice> slices;
  if (!response->Dump(&slices).ok())
    throw Error("rpc error: code = Internal desc = grpc: failed to read the received message");
  response->Clear();
  RangeResult result;
  size_t total = 0;
  for (const grpc::Slice& slice : slices) total += slice.size();
  result.bytes.reset(static_cast<char*>(std::malloc(total + 1)));
  if (!result.bytes) throw std::bad_alloc();
  size_t sinceTrim = 0;
  for (grpc::Slice& slice : slices) {
    std::memcpy(result.bytes.get() + result.size, slice.begin(), slice.size());
    result.size += slice.size();
    sinceTrim += slice.size();
    slice = grpc::Slice();
    if (sinceTrim >= kTrimEveryBytes) {
      malloc_trim(0);
      sinceTrim = 0;
    }
  }
  malloc_trim(0);
  return result;
}

// One Range attempt with the response kept as bytes. The call runs on a completion queue of its own
// that this thread waits on, as a blocking call does.
grpc::Status callRange(Endpoint& endpoint, grpc::ClientContext* context, const etcdserverpb::RangeRequest& request,
                       grpc::ByteBuffer* response) {
  static const std::string method = "/etcdserverpb.KV/Range";
  grpc::CompletionQueue queue;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> call =
      endpoint.rangeStub->PrepareUnaryCall(context, method, request, &queue);
  call->StartCall();
  call->Finish(response, &status, call.get());
  void* tag;
  bool ok;
  queue.Next(&tag, &ok);  // the call's only event: its end
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  // A blocking call reports an answer that ends without a message as Unimplemented.
  if (status.ok() && !response->Valid())
    status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request");
  return status;
}

}  // namespace

namespace {

// Runs a range request and packs its response; the response must hold the whole range.
RangeResult rangeRequest(StoreClient& client, const etcdserverpb::RangeRequest& request, Deadline deadline,
                         std::vector<int64_t>* modRevisions, std::string_view subject) {
  // The response is taken as raw bytes and its pairs are packed where they stand: an export can be
  // hundreds of megabytes, and a parsed message would hold every key and value a second time.
  grpc::ByteBuffer response;
  invoke(client, deadline, request.ByteSizeLong(), true, [&](Endpoint& endpoint, grpc::ClientContext* context) {
    response.Clear();
    return callRange(endpoint, context, request, &response);
  }, subject);
  RangeResult result = joinSlices(&response);
  packRangeResponse(&result, modRevisions);
  // A store or proxy that cut the response says so; an export of part of the keys would look whole.
  if (result.more) throw Error("the store returned only part of the range");
  return result;
}

}  // namespace

RangeResult storeRange(const Store& store, std::string_view prefix, Deadline deadline) {
  // An empty prefix selects the whole key space.
  return storeRangeAt(store, prefix, prefix.empty() ? "" : prefixRangeEnd(prefix), 0, deadline, nullptr);
}

RangeResult storeRangeAt(const Store& store, std::string_view begin, std::string_view end, int64_t revision,
                         Deadline deadline, std::vector<int64_t>* modRevisions, std::string_view subject) {
  etcdserverpb::RangeRequest request;
  // etcd's spelling of the key space's ends: a zero byte as the key, a zero byte as the end.
  request.set_key(begin.empty() ? std::string(1, '\0') : std::string(begin));
  request.set_range_end(end.empty() ? std::string(1, '\0') : std::string(end));
  request.set_revision(revision);
  return rangeRequest(*store, request, deadline, modRevisions, subject);
}

namespace {

// What the store answers to a transaction over its limits, which it has then not applied.
const char kTooManyOpsText[] = "etcdserver: too many operations in txn request";
const char kTooLargeText[] = "etcdserver: request is too large";

// The transaction: each key's revision compared, then the writes when all hold, otherwise a read
// of each key, so that the caller learns which key changed.
etcdserverpb::TxnRequest guardedTxnRequest(const std::vector<GuardedWrite>& writes) {
  etcdserverpb::TxnRequest request;
  for (const GuardedWrite& w : writes) {
    etcdserverpb::Compare* compare = request.add_compare();
    compare->set_result(etcdserverpb::Compare::EQUAL);
    compare->set_target(etcdserverpb::Compare::MOD);  // an absent key has mod revision 0
    compare->set_key(w.key.data(), w.key.size());
    compare->set_mod_revision(w.expectedModRevision);
    etcdserverpb::RequestOp* op = request.add_success();
    if (w.remove) {
      op->mutable_request_delete_range()->set_key(w.key.data(), w.key.size());
    } else {
      op->mutable_request_put()->set_key(w.key.data(), w.key.size());
      op->mutable_request_put()->set_value(w.value.data(), w.value.size());
    }
    request.add_failure()->mutable_request_range()->set_key(w.key.data(), w.key.size());
  }
  return request;
}

// The bytes a field of `size` bytes takes in a message with a one-byte tag: tag, length, content.
size_t fieldBytes(size_t size) { return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size; }

// The bytes an int64 field takes with its one-byte tag.
size_t int64FieldBytes(int64_t value) {
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(static_cast<uint64_t>(value));
}

// The keys' states from the reads of a transaction, one read per key; a response that does not
// hold exactly one read for each key is malformed.
std::vector<TxnOutcome::KeyState> keyStates(const etcdserverpb::TxnResponse& response, size_t keys) {
  if (static_cast<size_t>(response.responses_size()) != keys)
    throw Error("the store answered a transaction of " + std::to_string(keys) + " reads with " +
                std::to_string(response.responses_size()));
  std::vector<TxnOutcome::KeyState> states;
  states.reserve(keys);
  for (const etcdserverpb::ResponseOp& op : response.responses()) {
    if (!op.has_response_range()) throw Error("the store answered a read of a transaction with something else");
    const etcdserverpb::RangeResponse& range = op.response_range();
    if (range.kvs_size() == 0)
      states.push_back({false, "", 0});
    else
      states.push_back({true, range.kvs(0).value(), range.kvs(0).mod_revision()});
  }
  return states;
}

// Adds the client's write fence to a guarded transaction: each fence key compared with its lease,
// and read when a guard fails, after the writes' keys.
void addFence(const StoreClient& client, etcdserverpb::TxnRequest* request) {
  for (const std::string& key : client.fenceKeys) {
    etcdserverpb::Compare* compare = request->add_compare();
    compare->set_result(etcdserverpb::Compare::EQUAL);
    compare->set_target(etcdserverpb::Compare::LEASE);  // an absent key has lease 0
    compare->set_key(key);
    compare->set_lease(client.fenceLease);
    request->add_failure()->mutable_request_range()->set_key(key);
  }
}

// Throws when a fence key of a transaction that was not applied is no longer on the fence's lease.
void checkFence(const StoreClient& client, const etcdserverpb::TxnResponse& response, size_t writes) {
  if (static_cast<size_t>(response.responses_size()) != writes + client.fenceKeys.size())
    throw Error("the store answered a transaction of " + std::to_string(writes + client.fenceKeys.size()) +
                " reads with " + std::to_string(response.responses_size()));
  for (size_t i = 0; i < client.fenceKeys.size(); ++i) {
    const etcdserverpb::RangeResponse& range = response.responses(static_cast<int>(writes + i)).response_range();
    if (range.kvs_size() == 0 || range.kvs(0).lease() != client.fenceLease)
      throw Error(client.fenceText + " was lost (its key " + client.fenceKeys[i] +
                  " is gone: the lease expired or was revoked); that transaction wrote nothing");
  }
}

// True for the failures after which a sent transaction may or may not have been applied: its
// answer was lost or came too late.
bool outcomeUnknown(grpc::StatusCode code) {
  return code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::UNAVAILABLE ||
         code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNKNOWN ||
         code == grpc::StatusCode::INTERNAL;
}

}  // namespace

void storeSetWriteFence(const Store& store, const std::vector<std::string>& keys, int64_t lease,
                        const std::string& describe) {
  store->fenceKeys = keys;
  store->fenceLease = lease;
  store->fenceText = describe;
}

size_t guardedWriteBytes(const GuardedWrite& w) {
  size_t key = fieldBytes(w.key.size());
  // Compare: target MOD, the key, the revision (set even when 0, as a oneof member is).
  size_t compare = 2 + key + int64FieldBytes(w.expectedModRevision);
  size_t write = w.remove ? fieldBytes(key) : fieldBytes(key + (w.value.empty() ? 0 : fieldBytes(w.value.size())));
  size_t read = fieldBytes(key);
  return fieldBytes(compare) + fieldBytes(write) + fieldBytes(read);
}

size_t guardedTxnBytes(const std::vector<GuardedWrite>& writes) { return guardedTxnRequest(writes).ByteSizeLong(); }

TxnOutcome storeGuardedTxn(const Store& store, const std::vector<GuardedWrite>& writes, Deadline deadline,
                           std::string_view subject) {
  etcdserverpb::TxnRequest request = guardedTxnRequest(writes);
  addFence(*store, &request);
  size_t bytes = request.ByteSizeLong();
  if (bytes > kMaxRequestBytes)
    return {TxnOutcome::Result::TooLarge, tooLargeToSend(bytes), {}};
  etcdserverpb::TxnResponse response;
  std::string refusal;
  bool sent = false;
  grpc::StatusCode lastCode = grpc::StatusCode::OK;
  // A repeated attempt is safe: if an earlier one was applied after all, its guard fails now and
  // the keys' states show it.
  auto attempt = [&](Endpoint& endpoint, grpc::ClientContext* context) {
    sent = true;
    grpc::Status status = endpoint.stub->Txn(context, request, &response);
    lastCode = status.error_code();
    // Limits on a request's operations or size: the store's own, or gRPC's on a message.
    bool tooLarge = !status.ok() && (status.error_message() == kTooManyOpsText || status.error_message() == kTooLargeText ||
                                     status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED);
    refusal = tooLarge ? statusText(status) : "";
    return tooLarge ? grpc::Status::OK : status;
  };
  try {
    invoke(*store, deadline, bytes, true, attempt, subject);
  } catch (const Error& failure) {
    // A transaction that was sent but whose answer never came may have been applied: the caller
    // finds out by reading its keys. Any other failure means it was not.
    if (!sent || !outcomeUnknown(lastCode)) throw;
    return {TxnOutcome::Result::Unanswered, failure.what(), {}};
  }
  if (!refusal.empty()) return {TxnOutcome::Result::TooLarge, refusal, {}};
  if (response.succeeded()) return {TxnOutcome::Result::Applied, "", {}};
  checkFence(*store, response, writes.size());
  // The fence's reads come after the writes' keys.
  response.mutable_responses()->DeleteSubrange(static_cast<int>(writes.size()), static_cast<int>(store->fenceKeys.size()));
  return {TxnOutcome::Result::Guarded, "", keyStates(response, writes.size())};
}

std::vector<TxnOutcome::KeyState> storeKeyStates(const Store& store, const std::vector<std::string_view>& keys,
                                                 Deadline deadline) {
  etcdserverpb::TxnRequest request;
  for (std::string_view key : keys) request.add_success()->mutable_request_range()->set_key(key.data(), key.size());
  etcdserverpb::TxnResponse response;
  invoke(*store, deadline, request.ByteSizeLong(), true, [&](Endpoint& endpoint, grpc::ClientContext* context) {
    return endpoint.stub->Txn(context, request, &response);
  });
  return keyStates(response, keys.size());
}

namespace {

// Opens the channels and logs in, as the first request of a run does, for the calls that do not go
// through invoke: the streams of watches and keep-alives.
void prepareStreams(StoreClient& client, Deadline deadline) {
  if (client.endpoints.empty()) openChannels(client);
  if (client.useToken && client.token.empty()) authenticate(client, deadline, true);
}

// A channel to run a stream on: the next ready endpoint's, waiting for one until the deadline.
std::shared_ptr<grpc::Channel> readyChannel(StoreClient& client, Deadline deadline) {
  Endpoint* endpoint = pickReady(client, deadline);
  if (!endpoint) failAtDeadline(client);
  return endpoint->channel;
}

}  // namespace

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
  if (client.useToken) watch->context.AddMetadata("token", client.token);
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
    if (client.useToken && isStaleToken(error) && !renewed) {
      renewed = true;
      authenticate(client, deadline, true);
      continue;
    }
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

int64_t storeRevision(const Store& store, Deadline deadline) {
  // A read of one key that never exists ("\0"): its answer's header carries the revision.
  etcdserverpb::RangeRequest request;
  request.set_key(std::string(1, '\0'));
  etcdserverpb::RangeResponse response;
  invoke(*store, deadline, request.ByteSizeLong(), true, [&](Endpoint& endpoint, grpc::ClientContext* context) {
    return endpoint.stub->Range(context, request, &response);
  });
  return response.header().revision();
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

namespace {

// What the store answers to a renewal or revocation of a lease it does not have (any more).
const char kLeaseNotFoundText[] = "etcdserver: requested lease not found";

}  // namespace

struct StoreLease {
  int64_t id = 0;
  Duration ttl = 0;
  // What the renewals use, copied from the client, which belongs to the run's own thread.
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  Credentials credentials;
  bool useToken = false;
  std::string token;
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

// Logs in again on `channel` for the renewals, after the store refused their token.
void renewToken(StoreLease& lease, const std::shared_ptr<grpc::Channel>& channel, Clock::time_point until) {
  etcdserverpb::AuthenticateRequest request;
  request.set_name(lease.credentials.user);
  request.set_password(lease.credentials.password);
  etcdserverpb::AuthenticateResponse response;
  grpc::ClientContext context;
  context.set_deadline(grpcDeadlineIn(std::max<int64_t>(0, (until - Clock::now()) / std::chrono::nanoseconds(1))));
  if (etcdserverpb::Auth::NewStub(channel)->Authenticate(&context, request, &response).ok())
    lease.token = response.token();
}

// One keep-alive stream, opened when the next renewal is due (a run shorter than a third of the
// time to live opens none): a renewal every third of the time to live until the stream ends, the
// lease is stopped, or the store says the lease is gone. Returns the stream's end as a text (""
// when stopped or lost); *renewed is the moment of the last renewal that got through.
std::string keepAliveStream(StoreLease& lease, const std::shared_ptr<grpc::Channel>& channel,
                            Clock::time_point* renewed) {
  auto due = [&] { return *renewed + std::chrono::nanoseconds(lease.ttl / 3); };
  if (pauseUntil(lease, due())) return "";
  auto stub = etcdserverpb::Lease::NewStub(channel);
  grpc::ClientContext context;
  // A stream lives no longer than the time to live, so that a store that stops answering is noticed.
  context.set_deadline(grpcDeadlineIn(lease.ttl));
  if (lease.useToken) context.AddMetadata("token", lease.token);
  if (lease.requireLeader) context.AddMetadata(kRequireLeaderKey, kRequireLeaderValue);
  {
    std::lock_guard<std::mutex> lock(lease.mutex);
    if (lease.stopping) return "";
    lease.stream = &context;
  }
  auto stream = stub->LeaseKeepAlive(&context);
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(lease.id);
  etcdserverpb::LeaseKeepAliveResponse response;
  bool stopped = false;
  for (;;) {
    if (!stream->Write(request) || !stream->Read(&response)) break;
    if (response.ttl() <= 0) {
      markLost(lease, "the store no longer has lease " + std::to_string(lease.id));
      stopped = true;
      break;
    }
    *renewed = Clock::now();
    if ((stopped = pauseUntil(lease, due()))) break;
  }
  {
    std::lock_guard<std::mutex> lock(lease.mutex);
    lease.stream = nullptr;
  }
  context.TryCancel();
  grpc::Status status = stream->Finish();
  if (stopped) return "";
  return status.ok() ? "the store ended the keep-alive stream" : statusText(status);
}

// The renewing thread: keep-alive streams one after another, over the endpoints in turn, until the
// lease is stopped, or is gone, or no renewal got through within its time to live.
void renewLease(StoreLease* lease) {
  Clock::time_point renewed = Clock::now();
  for (size_t turn = 0;; ++turn) {
    const std::shared_ptr<grpc::Channel>& channel = lease->channels[turn % lease->channels.size()];
    std::string ended = keepAliveStream(*lease, channel, &renewed);
    if (ended.empty()) return;
    if (Clock::now() - renewed >= std::chrono::nanoseconds(lease->ttl)) {
      markLost(*lease, "no renewal of lease " + std::to_string(lease->id) + " got through within its time to live: " +
                           ended);
      return;
    }
    if (lease->useToken && isStaleToken(ended)) renewToken(*lease, channel, renewed + std::chrono::nanoseconds(lease->ttl));
    if (pauseUntil(*lease, Clock::now() + std::chrono::milliseconds(100))) return;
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
  if (lease.useToken) context.AddMetadata("token", lease.token);
  [[maybe_unused]] grpc::Status status =
      etcdserverpb::Lease::NewStub(lease.channels.front())->LeaseRevoke(&context, request, &response);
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
  invoke(*store, deadline, request.ByteSizeLong(), true, [&](Endpoint& endpoint, grpc::ClientContext* context) {
    return etcdserverpb::Lease::NewStub(endpoint.channel)->LeaseGrant(context, request, &response);
  });
  if (!response.error().empty()) throw Error(response.error());
  auto lease = std::make_shared<StoreLease>();
  lease->id = response.id();
  lease->ttl = response.ttl() * 1'000'000'000;
  for (const Endpoint& endpoint : store->endpoints)
    if (endpoint.channel) lease->channels.push_back(endpoint.channel);
  lease->credentials = store->credentials;
  lease->useToken = store->useToken;
  lease->token = store->token;
  lease->requireLeader = store->faults.requireLeader;
  lease->renewer = std::thread(renewLease, lease.get());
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

namespace {

// The keys of a range response, with their revisions.
std::vector<ListedKey> listedKeys(const etcdserverpb::RangeResponse& range) {
  std::vector<ListedKey> keys;
  for (const etcdserverpb::KeyValue& kv : range.kvs())
    keys.push_back({kv.key(), kv.value(), kv.create_revision(), kv.mod_revision()});
  return keys;
}

// Makes *request read every key that begins with `prefix`, ascending by creation revision.
void listByCreate(etcdserverpb::RangeRequest* request, std::string_view prefix) {
  request->set_key(prefix.data(), prefix.size());
  request->set_range_end(prefixRangeEnd(prefix));
  request->set_sort_order(etcdserverpb::RangeRequest::ASCEND);
  request->set_sort_target(etcdserverpb::RangeRequest::CREATE);
}

}  // namespace

PutAndListResult storePutAndList(const Store& store, const std::vector<std::pair<std::string, std::string>>& puts,
                                 int64_t lease, const std::vector<std::string>& prefixes, Deadline deadline,
                                 std::string_view subject) {
  etcdserverpb::TxnRequest request;
  for (const auto& [key, value] : puts) {
    etcdserverpb::PutRequest* put = request.add_success()->mutable_request_put();
    put->set_key(key);
    put->set_value(value);
    put->set_lease(lease);
  }
  for (const std::string& prefix : prefixes) listByCreate(request.add_success()->mutable_request_range(), prefix);
  etcdserverpb::TxnResponse response;
  invoke(*store, deadline, request.ByteSizeLong(), true, [&](Endpoint& endpoint, grpc::ClientContext* context) {
    return endpoint.stub->Txn(context, request, &response);
  }, subject);
  PutAndListResult result{response.header().revision(), {}};
  for (int i = static_cast<int>(puts.size()); i < response.responses_size(); ++i)
    result.listed.push_back(listedKeys(response.responses(i).response_range()));
  return result;
}
