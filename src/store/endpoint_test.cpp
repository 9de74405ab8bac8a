#include "endpoint.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

TEST(SplitEndpoints, SplitsAtEveryCommaAndKeepsThePartsAsTheyStand) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
    {"127.0.0.1:2379", {"127.0.0.1:2379"}},
    {"", {""}},
    {"a:1,b:2", {"a:1", "b:2"}},
    {"a:1,,b:2,", {"a:1", "", "b:2", ""}},
    {" a:1 , b:2", {" a:1 ", " b:2"}},
  };
  for (const auto& [list, parts] : cases) EXPECT_EQ(parts, splitEndpoints(list)) << list;
}

TEST(GrpcTarget, TurnsEveryAcceptedFormIntoATargetAndTheRestIntoNothing) {
  struct Case {
    std::string endpoint, target;
  } cases[] = {
      // host:port, bare or after http:// or https://
      {"127.0.0.1:2379", "dns:///127.0.0.1:2379"},
      {"localhost:2379", "dns:///localhost:2379"},
      {"etcd-1.example_net:1", "dns:///etcd-1.example_net:1"},
      {"http://10.0.0.1:65535", "dns:///10.0.0.1:65535"},
      {"https://etcd.example:2379", "dns:///etcd.example:2379"},
      // IPv6 literals, in brackets or not, with a zone
      {"[::1]:2379", "dns:///[::1]:2379"},
      {"https://[fe80::1%eth0]:2379", "dns:///[fe80::1%eth0]:2379"},
      {"::1:2379", "dns:///::1:2379"},
      // unix sockets, plain or TLS, absolute or relative
      {"unix:///run/etcd.sock", "unix:/run/etcd.sock"},
      {"unixs:///run/etcd.sock", "unix:/run/etcd.sock"},
      {"unix://etcd.sock", "unix:etcd.sock"},
      // ports: 1 to 65535 in at most five digits
      {"host:00001", "dns:///host:00001"},
      {"host:0", ""},
      {"host:65536", ""},
      {"host:99999", ""},
      {"host:123456", ""},
      {"host:port", ""},
      {"host:+80", ""},
      {"host:", ""},
      {"host", ""},
      // hosts
      {":2379", ""},
      {"[]:2379", ""},
      {"-host:2379", ""},
      {"host name:2379", ""},
      {"ftp://host:2379", ""},
      // a user-info part is not dialled
      {"https://deployer:s3cret@etcd.example:2379", "dns:///etcd.example:2379"},
      {"deployer@127.0.0.1:2379", "dns:///127.0.0.1:2379"},
      {"unixs://deployer:s3cret@run/etcd.sock", "unix:run/etcd.sock"},
      {"https://deployer:s3cret@", ""},
      // a password may hold '/' and '@': the user-info ends at the last '@'
      {"http://deploy:s3cr/et@127.0.0.1:2379", "dns:///127.0.0.1:2379"},
      {"deploy:s3/cr@et@127.0.0.1:2379", "dns:///127.0.0.1:2379"},
      {"unix://deploy:s3cr/et@/run/etcd.sock", "unix:/run/etcd.sock"},
      {"deploy:s3cr://et@127.0.0.1:2379", "dns:///127.0.0.1:2379"},
      // not endpoints at all, and schemes with nothing after them
      {"", ""},
      {"-file", ""},
      {"a=b", ""},
      {"http://", ""},
      {"https://", ""},
      {"unix://", ""},
      {"unixs://", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.target, grpcTarget(c.endpoint)) << c.endpoint;
}

TEST(EndpointProblem, SaysWhyAnEndpointCanNeverBeUsedAndAgreesWithGrpcTarget) {
  struct Case {
    std::string endpoint, problem;
  } cases[] = {
      // usable: every accepted form, with and without a user-info part
      {"127.0.0.1:2379", ""},
      {"http://etcd-1.example:1", ""},
      {"https://[fe80::1%eth0]:65535", ""},
      {"::1:2379", ""},
      {"unix:///run/etcd.sock", ""},
      {"unixs://etcd.sock", ""},
      {"https://deployer:s3cret@etcd.example:2379", ""},
      {"deployer:s3cret@127.0.0.1:2379", ""},
      {"http://deploy:s3cr/et@127.0.0.1:2379", ""},
      {"unixs://deploy:s3cr/et@/run/etcd.sock", ""},
      // unusable
      {"", "unusable endpoint: empty"},
      {" 127.0.0.1:2379", "unusable endpoint: blanks around it"},
      {"127.0.0.1:2379\t", "unusable endpoint: blanks around it"},
      {"127.0.0.1", "unusable endpoint: no port"},
      {"https://etcd.example", "unusable endpoint: no port"},
      {"https://etcd.example/v3", "unusable endpoint: no port"},
      {"[::1]", "unusable endpoint: no port"},
      {"host:", "unusable endpoint: no port"},
      {"-file", "unusable endpoint: no port"},
      {"https://etcd.example:2379/", "unusable endpoint: path after the port"},
      {"http://127.0.0.1:2379/v3/kv", "unusable endpoint: path after the port"},
      {"HTTPS://etcd.example:2379", "unusable endpoint: scheme not in lower case"},
      {"Unix:///run/etcd.sock", "unusable endpoint: scheme not in lower case"},
      {"ftp://etcd.example:2379", "unusable endpoint: unknown scheme (known: http, https, unix, unixs)"},
      {"dns:///etcd.example:2379", "unusable endpoint: unknown scheme (known: http, https, unix, unixs)"},
      {"host:0", "unusable endpoint: port not a number from 1 to 65535"},
      {"host:65536", "unusable endpoint: port not a number from 1 to 65535"},
      {"host:http", "unusable endpoint: port not a number from 1 to 65535"},
      {":2379", "unusable endpoint: no host"},
      {"[]:2379", "unusable endpoint: no host"},
      {"https://", "unusable endpoint: no host"},
      {"https://deployer:s3cret@:2379", "unusable endpoint: no host"},
      {"https://deploy:s3cr/et@127.0.0.1", "unusable endpoint: no port"},
      {"-host:2379", "unusable endpoint: bad host name"},
      {"host name:2379", "unusable endpoint: bad host name"},
      {"unix://", "unusable endpoint: no socket path"},
      {"unixs://deployer@", "unusable endpoint: no socket path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.problem, endpointProblem(c.endpoint)) << c.endpoint;
    EXPECT_EQ(c.problem.empty(), !grpcTarget(c.endpoint).empty()) << c.endpoint;
  }
}

TEST(WithoutUserInfo, DropsEverythingUpToTheLastAtAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://deployer:s3cret@10.0.0.1:2379", "https://10.0.0.1:2379"},
      {"deployer:s3cret@10.0.0.1:2379", "10.0.0.1:2379"},
      {"http://a@b:p@ss@host:1", "http://host:1"},
      {"unixs://deployer@run/etcd.sock", "unixs://run/etcd.sock"},
      {"HTTPS://deployer:s3cret@host:1/path", "HTTPS://host:1/path"},
      // a password holding '/' is dropped whole, in every form
      {"http://deploy:s3cr/et@127.0.0.1:2379", "http://127.0.0.1:2379"},
      {"deploy:s3cr/et@127.0.0.1:2379/", "127.0.0.1:2379/"},
      {"https://deploy:s3cr/et@127.0.0.1", "https://127.0.0.1"},
      {"ftp://deploy:s3cr/et@h:1", "ftp://h:1"},
      {"deploy:s3cr://et@127.0.0.1:2379", "127.0.0.1:2379"},
      {"unixs://deploy:s3cr/et@/run/etcd.sock", "unixs:///run/etcd.sock"},
      {"unix://deploy:s3cr/et@run/etcd.sock", "unix://run/etcd.sock"},
      // a host, a port and a usable path hold no '@': the last one anywhere ends the user-info,
      // unless an absolute socket path follows the scheme at once
      {"http://host:1/x@y", "http://y"},
      {"unix:///run/a@b.sock", "unix:///run/a@b.sock"},
      {"unix://run/a@b.sock", "unix://b.sock"},
      // endpoints without user-info stay as they are, blanks included
      {" 127.0.0.1:2379 ", " 127.0.0.1:2379 "},
      {"", ""},
  };
  for (const auto& [endpoint, shown] : cases) EXPECT_EQ(shown, withoutUserInfo(endpoint)) << endpoint;
  EXPECT_EQ("https://h:1,,h:2,unix:///s", endpointsForDisplay({"https://u:pw@h:1", "", "u@h:2", "unix:///s"}));
}

TEST(EndpointAddress, IsTheSocketPathOrTheHostWithoutBracketsAndThePort) {
  struct Case {
    std::string endpoint, socketPath, host, port;
  } cases[] = {
      {"127.0.0.1:2379", "", "127.0.0.1", "2379"},
      {"https://deployer:s3cret@[::1]:23", "", "::1", "23"},
      {"http://deploy:s3cr/et@127.0.0.1:2379", "", "127.0.0.1", "2379"},
      {"unix://deploy:s3cr/et@/run/etcd.sock", "/run/etcd.sock", "", ""},
      {"::1:2379", "", "::1", "2379"},
      {"unixs:///run/etcd.sock", "/run/etcd.sock", "", ""},
      {"unix://localhost:2379", "localhost:2379", "", ""},
      {"127.0.0.1", "", "", ""},
  };
  for (const Case& c : cases) {
    EndpointAddress address = endpointAddress(c.endpoint);
    EXPECT_EQ(c.socketPath, address.socketPath) << c.endpoint;
    EXPECT_EQ(c.host, address.host) << c.endpoint;
    EXPECT_EQ(c.port, address.port) << c.endpoint;
  }
}

// A text and the answer a test of it gives.
struct Answer {
  std::string text;
  bool yes;
};

TEST(IsLocalTarget, IsTrueForSocketsLocalhostAndLoopbackAddresses) {
  const Answer cases[] = {
      {"unix:/run/etcd.sock", true},
      {"dns:///localhost:2379", true},
      {"dns:///LocalHost:2379", true},
      {"dns:///127.0.0.1:2379", true},
      {"dns:///127.1.2.3:1", true},
      {"dns:///[::1]:2379", true},
      {"dns:///::1:2379", true},
      {"dns:///10.0.0.1:2379", false},
      {"dns:///128.0.0.1:2379", false},
      {"dns:///127.example.com:2379", false},
      {"dns:///localhost.example:2379", false},
      {"dns:///[::2]:2379", false},
  };
  for (const Answer& c : cases) EXPECT_EQ(c.yes, isLocalTarget(c.text)) << c.text;
}

TEST(UsesTls, FollowsTheSchemeAndTheTlsSettingsWithoutOne) {
  // Each case: the endpoint, then whether it uses TLS without and with TLS settings given.
  const struct {
    const char* text;
    bool plainSettings, tlsSettings;
  } cases[] = {
      {"https://h:1", true, true},   {"unixs:///s", true, true},  {"http://h:1", false, false},
      {"unix:///s", false, false},   {"h:1", false, true},        {"[::1]:1", false, true},
      {"HTTPS://h:1", false, false}, {"ftp://h:1", false, false}, {"", false, true},
      {"u:p://w@h:1", false, true},  {"https://u:p/w@h:1", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.plainSettings, usesTls(c.text, false)) << c.text;
    EXPECT_EQ(c.tlsSettings, usesTls(c.text, true)) << c.text;
  }
}

TEST(ChosenEndpoints, TheCommandLineWinsOverEtcdctlsVariable) {
  const struct {
    bool named;
    const char* environment;
    const char* expected;
  } cases[] = {
      {false, nullptr, "127.0.0.1:2379"}, {false, "", "127.0.0.1:2379"}, {false, "h:1,h:2", "h:1,h:2"},
      {true, "h:1,h:2", "127.0.0.1:2379"}, {true, nullptr, "127.0.0.1:2379"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, chosenEndpoints("127.0.0.1:2379", c.named, c.environment))
        << c.named << " " << (c.environment ? c.environment : "(unset)");
}
