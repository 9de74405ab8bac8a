#include "connection_check.h"

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_io.h"

namespace {

// What a test server does with the connections it gets.
enum class Server {
  Refuses,    // bound but not listening: connections are refused
  Silent,     // listening, but never accepting: connections are made by the system and left alone
  Closes,     // accepting one connection and closing it without a word
  SpeaksHttp, // accepting one connection, answering with an HTTP/1.1 error and closing it
};

// A test server on a TCP port of 127.0.0.1 or on a unix socket, serving one connection at most.
struct TestServer {
  FileDescriptor socket;
  std::string endpoint;  // "127.0.0.1:port", or the socket's path
  std::thread worker;

  TestServer(Server behaviour, const std::string& socketPath) {
    if (socketPath.empty()) {
      socket = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      EXPECT_EQ(0, ::bind(socket.number, reinterpret_cast<sockaddr*>(&address), size));
      ::getsockname(socket.number, reinterpret_cast<sockaddr*>(&address), &size);
      endpoint = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    } else {
      socket = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, socketPath.c_str());
      EXPECT_EQ(0, ::bind(socket.number, reinterpret_cast<sockaddr*>(&address), sizeof address));
      endpoint = socketPath;
    }
    if (behaviour == Server::Refuses) {
      if (!socketPath.empty()) socket.close();  // a socket file that nobody listens on
      return;
    }
    EXPECT_EQ(0, ::listen(socket.number, 4));
    if (behaviour == Server::Silent) return;
    worker = std::thread([this, behaviour] {
      pollfd waiting{socket.number, POLLIN, 0};
      if (::poll(&waiting, 1, 5000) != 1) return;
      FileDescriptor connection(::accept4(socket.number, nullptr, nullptr, SOCK_CLOEXEC));
      if (behaviour == Server::SpeaksHttp) writeFully(connection, "HTTP/1.1 400 Bad Request\r\n\r\n");
    });
  }

  ~TestServer() {
    if (worker.joinable()) worker.join();
  }
};

}  // namespace

TEST(ConnectionProblem, NamesTheStepThatFails) {
  std::signal(SIGPIPE, SIG_IGN);  // a server that closes at once may meet the handshake's first write
  char directory[] = "/tmp/kl-check-XXXXXX";
  ASSERT_TRUE(::mkdtemp(directory));
  const std::string socketPath = std::string(directory) + "/etcd.sock";
  // Each case: how the server behaves, whether it listens on a unix socket, the scheme before its
  // address, whether the client speaks TLS, and the problem found.
  struct Case {
    Server server;
    bool unixSocket;
    std::string scheme;
    bool tls;
    std::string problem;
  } cases[] = {
      {Server::Refuses, false, "", false, "connection refused"},
      {Server::Refuses, false, "https://", true, "connection refused"},
      {Server::Refuses, true, "unixs://", true, "connect " + socketPath + ": connection refused"},
      {Server::Silent, false, "", false, "the server accepts the connection but does not answer"},
      {Server::Silent, false, "https://", true, "the server accepts the connection but does not answer"},
      {Server::Closes, false, "http://", false, ""},
      {Server::Closes, false, "https://", true, "the server does not speak TLS: use http://"},
      {Server::Closes, false, "", true, "the server does not speak TLS: use http://"},
      {Server::Closes, true, "unixs://", true, "the server does not speak TLS: use unix://"},
      {Server::SpeaksHttp, false, "https://", true, "the server does not speak TLS: use http://"},
  };
  for (const Case& c : cases) {
    TestServer server(c.server, c.unixSocket ? socketPath : "");
    std::string endpoint = c.scheme + server.endpoint;
    EXPECT_EQ(c.problem, connectionProblem(endpoint, c.tls, Credentials{})) << endpoint;
    ::unlink(socketPath.c_str());
  }
  ::rmdir(directory);
}

TEST(ConnectionProblem, NamesTheNameOrSocketThatIsNotThere) {
  EXPECT_EQ("connect /nonexistent/etcd.sock: no such file or directory",
            connectionProblem("unix:///nonexistent/etcd.sock", false, Credentials{}));
  EXPECT_TRUE(connectionProblem("https://no-such-host.invalid:2379", true, Credentials{})
                  .starts_with("name not resolved: no-such-host.invalid ("));
}

TEST(ConnectionProblems, ChecksEndpointsSideBySideAndAnswersInTheirOrder) {
  // Each silent server holds its check for the whole check time: one after another, three take
  // three times as long.
  TestServer silent1(Server::Silent, ""), refuses(Server::Refuses, ""), silent2(Server::Silent, ""),
      silent3(Server::Silent, "");
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> problems = connectionProblems(
      {silent1.endpoint, refuses.endpoint, "unix:///nonexistent/etcd.sock", silent2.endpoint, silent3.endpoint}, false,
      Credentials{});
  auto took = std::chrono::steady_clock::now() - start;
  const std::string silentText = "the server accepts the connection but does not answer";
  EXPECT_EQ((std::vector<std::string>{silentText, "connection refused",
                                      "connect /nonexistent/etcd.sock: no such file or directory", silentText,
                                      silentText}),
            problems);
  EXPECT_LT(took, 2 * kConnectionCheckTime);
}
