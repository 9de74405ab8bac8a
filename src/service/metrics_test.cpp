#include "metrics.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "duration.h"

namespace {

// Addresses that are no place to listen, and the option error each one gets.
TEST(ServeMetrics, RefusesAddressesItCannotListenOn) {
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"9090", "flag -metrics: \"9090\" is not HOST:PORT or :PORT"},  // ":9090" listens on every address
      {":", "flag -metrics: \":\" is not HOST:PORT or :PORT"},
      {"127.0.0.1:", "flag -metrics: \"127.0.0.1:\" is not HOST:PORT or :PORT"},
      {":0", "flag -metrics: \":0\" has no port from 1 to 65535"},
      {"127.0.0.1:0", "flag -metrics: \"127.0.0.1:0\" has no port from 1 to 65535"},
      {"127.0.0.1:65536", "flag -metrics: \"127.0.0.1:65536\" has no port from 1 to 65535"},
      {"127.0.0.1:http", "flag -metrics: \"127.0.0.1:http\" has no port from 1 to 65535"},
      {"127.0.0.1:-1", "flag -metrics: \"127.0.0.1:-1\" has no port from 1 to 65535"},
      {"[::1]:9090", "flag -metrics: \"[::1]:9090\": the metrics server listens on IPv4 addresses only"},
      {"192.0.2.1:9090", "flag -metrics: cannot listen on \"192.0.2.1:9090\": cannot assign requested address"},
  };
  for (const Case& c : cases) EXPECT_EQ(serveMetrics(c.address, 0), c.error) << c.address;
}

// A port another socket listens on is refused with the system's reason.
TEST(ServeMetrics, RefusesAPortInUse) {
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof at;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &length);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  EXPECT_EQ(serveMetrics(address, 0), "flag -metrics: cannot listen on \"" + address + "\": address already in use");
  ::close(taken);
}

// A free loopback port, from a socket bound to port 0 and closed again.
int freePort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t length = sizeof at;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &length);
  ::close(probe);
  return ntohs(at.sin_port);
}

// The status line and body of a GET of `path` from 127.0.0.1:port, as "<code> <body>".
std::string get(int port, const std::string& path) {
  int connection = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (::connect(connection, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return "no connection";
  std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  ::write(connection, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::read(connection, buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ::close(connection);
  size_t body = answer.find("\r\n\r\n");
  return answer.substr(9, 3) + " " + (body == std::string::npos ? "" : answer.substr(body + 4));
}

// The health checks answer as the watch's state says. The only test that starts the server: a
// process serves once.
TEST(ServeMetrics, HealthChecksFollowTheWatch) {
  int port = freePort();
  ASSERT_EQ(serveMetrics("127.0.0.1:" + std::to_string(port), 1'000'000'000), "");
  EXPECT_EQ(get(port, "/healthz"), "200 ok\n");
  EXPECT_EQ(get(port, "/readyz"), "503 not ready: the first apply is not done\n");
  noteFirstApplyDone();
  EXPECT_EQ(get(port, "/readyz"), "200 ready\n");
  noteRole(ServiceRole::Standby);
  EXPECT_EQ(get(port, "/readyz"), "200 ready-standby\n");
  noteRole(ServiceRole::Active);
  noteStoreDown("connection refused");
  noteFileError("yaml: line 1: did not find expected node content");
  EXPECT_EQ(get(port, "/readyz"), "503 not ready: the store cannot be reached: connection refused\n");
  noteStoreUp();
  EXPECT_EQ(get(port, "/readyz"), "503 not ready: the files cannot be used: yaml: line 1: did not find expected node content\n");
  noteFilesGood();
  EXPECT_EQ(get(port, "/readyz"), "200 ready\n");
  // A turn of the loop that lasts longer than the limit is a stuck run; waiting in poll is not.
  noteLoopBusy(monotonicNowNs() - 3'000'000'000);
  EXPECT_EQ(get(port, "/healthz"), "503 stuck: one turn of the watch has taken 3 s\n");
  noteLoopWaiting();
  EXPECT_EQ(get(port, "/healthz"), "200 ok\n");
  noteStopping();
  EXPECT_EQ(get(port, "/healthz"), "503 stopping\n");
  EXPECT_EQ(get(port, "/readyz"), "503 not ready: stopping\n");
  EXPECT_EQ(get(port, "/other").substr(0, 3), "404");
}

}  // namespace
