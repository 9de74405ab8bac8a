#pragma once

// What the store client's services (store_kv.cpp, store_watch.cpp, store_lease.cpp) share with its
// core (store_client.cpp): the connections, the attempt loop and the login, in gRPC's types. Only
// the store folder includes this; the rest of the code speaks store.h's plain types.

#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/generic/generic_stub.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "credentials.h"
#include "kv.grpc.pb.h"
#include "store.h"

// Requests larger than this are refused before they are sent.
constexpr size_t kMaxRequestBytes = 2 * 1024 * 1024;

// etcd's metadata that makes a member without a leader refuse a request, and end a watch when
// it loses its leader.
constexpr char kRequireLeaderKey[] = "hasleader";
constexpr char kRequireLeaderValue[] = "true";

// The text of a request that ran out of time.
constexpr char kDeadlineText[] = "context deadline exceeded";
// What a member without a leader answers to a request marked with hasleader.
constexpr char kNoLeaderText[] = "etcdserver: no leader";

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

// Who the requests act as: the user logged in as, and the token the store gave that user.
struct Login {
  std::string user;
  std::string password;
  bool useToken = false;  // requests carry a token: a user is set and the store has authentication
  std::string token;      // the user's token once authenticated: sent with every request
};

// Connections to the store's endpoints, and what every request of the client shares.
struct StoreClient {
  std::vector<std::string> endpointList;  // as given on the command line
  Credentials credentials;          // what TLS connections present
  Login login;                      // the user to authenticate as, and the token
  std::vector<Endpoint> endpoints;  // one per listed endpoint, opened by the first request
  std::string target;               // the endpoint list as given but without user-info, for diagnostics
  size_t next = 0;                  // where the round over ready endpoints goes on
  FaultHandling faults;             // keep-alive, leader checks and failover, when asked for
};

// The nanoseconds left until the deadline; 0 once it has passed.
int64_t remainingNs(Deadline deadline);

// gRPC's form of the point `ns` nanoseconds from now.
gpr_timespec grpcDeadlineIn(int64_t ns);

// The text a failed attempt is reported with.
std::string statusText(const grpc::Status& status);

// gRPC's text for a message over the client's limit on what it sends.
std::string tooLargeToSend(size_t requestBytes);

// The deadline of one attempt: the request's, or with failover and another endpoint listed, a
// share of the time left, so that a member that does not answer leaves time for the next one.
Deadline attemptDeadline(const StoreClient& client, Deadline deadline);

// Marks a call as wanting a member with a leader, when the client checks for one.
void requireLeader(const StoreClient& client, grpc::ClientContext* context);

// Adds the login's token to a call, when requests carry one.
void addToken(const Login& login, grpc::ClientContext* context);

// Ends a request at its deadline with deadlineText, first saying on standard error why each endpoint
// whose connection never came up did not.
[[noreturn]] void failAtDeadline(StoreClient& client, const Deadline& deadline = {});

// One attempt of a request on an endpoint, under the context's deadline: the call's status.
using Attempt = std::function<grpc::Status(Endpoint& endpoint, grpc::ClientContext* context)>;

// One request: refused when over kMaxRequestBytes, otherwise `call` run on ready endpoints under
// the deadline, repeated while that may succeed (Unavailable only when `retryUnavailable`). With a
// user, the first request of the run authenticates first, and every request carries the token; a
// token the store no longer accepts is renewed once per request and the request repeated, within
// its deadline. Throws Error with the last failure's text, naming `subject` after a refusal's.
void invoke(StoreClient& client, Deadline deadline, size_t requestBytes, bool retryUnavailable, const Attempt& call,
            std::string_view subject = {});

// Opens the channels and logs in, as the first request of a run does, for the calls that do not go
// through invoke: the streams of watches and keep-alives.
void prepareStreams(StoreClient& client, Deadline deadline);

// A channel to run a stream on: the next ready endpoint's, waiting for one until the deadline.
std::shared_ptr<grpc::Channel> readyChannel(StoreClient& client, Deadline deadline);

// How a login request reaches the store: the call's status, its answer in *response.
using SendLogin = std::function<grpc::Status(const etcdserverpb::AuthenticateRequest& request,
                                             etcdserverpb::AuthenticateResponse* response)>;

// Sends the login of the client's run by the attempt loop, under `deadline` and the retry rule of
// the request that needs it; throws Error as invoke does when it fails.
SendLogin loginByAttempts(StoreClient& client, Deadline deadline, bool retryUnavailable);

// After a request (a call, a watch, a keep-alive stream) failed with `error`: when the login uses
// tokens and `error` is the store's answer to a token it no longer accepts (expired, or issued
// before users, roles or permissions last changed), logs in again by `send`, once per request
// (*renewed notes it). True when it logged in again: the request is worth repeating.
bool renewStaleToken(Login* login, const std::string& error, bool* renewed, const SendLogin& send);
