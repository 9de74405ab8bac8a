/*
 * Checks the error text serveMetrics returns for addresses it cannot listen on. The first test
 * runs a table of malformed or unusable addresses; the second occupies a loopback port itself and
 * then asks for the same one. Both compare the whole text, so any change of wording in
 * serveMetrics shows up here.
 */
#include "metrics.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Addresses that are no place to listen, and the option error each one gets.
TEST(ServeMetrics, RefusesAddressesItCannotListenOn) {
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"9090", "flag -metrics: \"9090\" is not HOST:PORT"},
      {":9090", "flag -metrics: \":9090\" is not HOST:PORT"},
      {"127.0.0.1:", "flag -metrics: \"127.0.0.1:\" is not HOST:PORT"},
      {"127.0.0.1:0", "flag -metrics: \"127.0.0.1:0\" has no port from 1 to 65535"},
      {"127.0.0.1:65536", "flag -metrics: \"127.0.0.1:65536\" has no port from 1 to 65535"},
      {"127.0.0.1:http", "flag -metrics: \"127.0.0.1:http\" has no port from 1 to 65535"},
      {"127.0.0.1:-1", "flag -metrics: \"127.0.0.1:-1\" has no port from 1 to 65535"},
      {"192.0.2.1:9090", "flag -metrics: cannot listen on \"192.0.2.1:9090\": cannot assign requested address"},
  };
  for (const Case& c : cases) EXPECT_EQ(serveMetrics(c.address), c.error) << c.address;
}

// A port another socket listens on is refused with the system's reason.
TEST(ServeMetrics, RefusesAPortInUse) {
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one, which getsockname reads back below.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof at;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &length);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  EXPECT_EQ(serveMetrics(address), "flag -metrics: cannot listen on \"" + address + "\": address already in use");
  ::close(taken);
}

}  // namespace
