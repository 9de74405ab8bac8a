#include "connection_check.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "endpoint.h"
#include "error.h"
#include "file_io.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a server that takes the connection but sends nothing back, not even to a TLS handshake, is reported with.
const char kSilentText[] = "the server accepts the connection but does not answer";

// A name lookup, run in a thread of its own so that a resolver that does not answer cannot hold
// the check past its time. The thread owns it with the caller until both are done with it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;              // set, under the mutex, when the fields below are final
  int code = 0;                   // getaddrinfo's result
  int savedErrno = 0;             // errno, for EAI_SYSTEM
  addrinfo* addresses = nullptr;  // the addresses found
  ~Lookup() {
    if (addresses) freeaddrinfo(addresses);
  }
};

// The finished lookup of host and port, or nullptr when it did not finish by the deadline.
std::shared_ptr<Lookup> lookUp(const std::string& host, const std::string& port, Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    int err = errno;
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->code = code;
    lookup->savedErrno = err;
    lookup->addresses = found;
    lookup->done = true;
    lookup->finished.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mutex);
  return lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; }) ? lookup : nullptr;
}

// The resolver's text for a failed lookup, in lower case.
std::string lookupReason(const Lookup& lookup) {
  if (lookup.code == EAI_SYSTEM) return systemReason(lookup.savedErrno);
  std::string reason = gai_strerror(lookup.code);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

// A connection made for the check, or the errno value of the failed attempt.
struct Connection {
  FileDescriptor socket;
  int error = 0;
};

// Connects a new non-blocking socket to `address` by the deadline.
Connection connectTo(int family, const sockaddr* address, socklen_t length, Clock::time_point deadline) {
  Connection connection;
  connection.socket = FileDescriptor(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int fd = connection.socket.number;
  if (fd < 0) {
    connection.error = errno;
    return connection;
  }
  if (::connect(fd, address, length) == 0) return connection;
  if (errno != EINPROGRESS) {
    connection.error = errno;
  } else if (!awaitDescriptor(fd, POLLOUT, deadline)) {
    connection.error = ETIMEDOUT;
  } else {
    socklen_t size = sizeof connection.error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &connection.error, &size) != 0) connection.error = errno;
  }
  if (connection.error != 0) connection.socket.close();
  return connection;
}

// A connection to a unix socket, or why there is none.
Connection connectToSocket(const std::string& path, Clock::time_point deadline, std::string* problem) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  Connection connection;
  if (path.size() >= sizeof address.sun_path) {
    connection.error = ENAMETOOLONG;
  } else {
    std::memcpy(address.sun_path, path.data(), path.size());
    connection = connectTo(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address, deadline);
  }
  if (connection.error != 0) *problem = "connect " + path + ": " + systemReason(connection.error);
  return connection;
}

// A connection to one of the host's addresses, tried in the resolver's order, or why there is none.
Connection connectToHost(const std::string& host, const std::string& port, Clock::time_point deadline,
                         std::string* problem) {
  std::shared_ptr<Lookup> lookup = lookUp(host, port, deadline);
  if (!lookup) {
    *problem = "name not resolved: " + host + " (no answer in time)";
    return {};
  }
  if (lookup->code != 0) {
    *problem = "name not resolved: " + host + " (" + lookupReason(*lookup) + ")";
    return {};
  }
  if (!lookup->addresses) {
    *problem = "name not resolved: " + host + " (no address)";
    return {};
  }
  Connection connection;
  for (const addrinfo* address = lookup->addresses; address; address = address->ai_next) {
    connection = connectTo(address->ai_family, address->ai_addr, address->ai_addrlen, deadline);
    if (connection.error == 0) return connection;
  }
  *problem = systemReason(connection.error);
  return connection;
}

// The scheme a plain endpoint's TLS server wants, and the other way round.
std::string tlsHint(std::string_view endpoint) {
  if (endpoint.starts_with("unix://")) return "use unixs://";
  if (endpoint.starts_with("http://")) return "use https://";
  return "use https:// or set ETCDCTL_CACERT";
}

std::string plainHint(std::string_view endpoint) {
  return endpoint.starts_with("unixs://") ? "use unix://" : "use http://";
}

}  // namespace

std::string connectionProblem(std::string_view endpoint, bool tls, const Credentials& credentials) {
  Clock::time_point deadline = Clock::now() + kConnectionCheckTime;
  EndpointAddress address = endpointAddress(endpoint);
  std::string problem;
  Connection connection = address.socketPath.empty()
                              ? connectToHost(address.host, address.port, deadline, &problem)
                              : connectToSocket(address.socketPath, deadline, &problem);
  if (!problem.empty()) return problem;
  // gRPC checks a unix socket's server certificate for "localhost", and an address without its zone.
  std::string host = address.socketPath.empty() ? address.host.substr(0, address.host.find('%')) : "localhost";
  if (!tls) {
    // A handshake that is answered shows a TLS server behind a plain endpoint.
    Credentials anyServer;
    anyServer.skipVerify = true;
    TlsCheck check = checkTls(connection.socket.number, host, anyServer, deadline);
    if (check.answer == TlsAnswer::Silence) return kSilentText;
    return check.answer == TlsAnswer::Tls ? "the server speaks TLS: " + tlsHint(endpoint) : "";
  }
  TlsCheck check = checkTls(connection.socket.number, host, credentials, deadline);
  if (check.answer == TlsAnswer::Silence) return kSilentText;
  if (check.answer == TlsAnswer::NotTls) return "the server does not speak TLS: " + plainHint(endpoint);
  return check.problem;
}

std::vector<std::string> connectionProblems(const std::vector<std::string>& endpoints, bool tls,
                                            const Credentials& credentials) {
  // One thread per check; a check that fails (out of memory) fails the whole by get().
  std::vector<std::future<std::string>> checks;
  for (const std::string& endpoint : endpoints)
    checks.push_back(std::async(std::launch::async, [&endpoint, tls, &credentials] {
      return connectionProblem(endpoint, tls, credentials);
    }));
  std::vector<std::string> problems;
  for (std::future<std::string>& check : checks) problems.push_back(check.get());
  return problems;
}
