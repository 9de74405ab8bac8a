/*
 * Pins down the retry rule, the error texts, the pauses and the exact log lines, without a server
 * or a connection. The line builders get a fixed timestamp, so whole lines can be compared. The
 * jittered pause and the current time differ from call to call, so they are checked by range and
 * by pattern instead.
 */
#include "retry.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

TEST(ShouldRetry, RepeatsDeadlinesAndCancellationsAndUnavailableOnlyWhenAllowed) {
  // Covers all of gRPC's code numbers, also those the enum does not list, so a code that became
  // retryable by accident fails here.
  for (int code = 0; code <= 16; ++code) {
    const bool always = code == 1 || code == 4;  // Canceled, DeadlineExceeded
    EXPECT_EQ(always, shouldRetry(static_cast<AttemptCode>(code), false)) << code;
    // Code 14, Unavailable, is the only one whose answer depends on the flag.
    EXPECT_EQ(always || code == 14, shouldRetry(static_cast<AttemptCode>(code), true)) << code;
  }
}

// Code 99 has no name and falls back to Unknown. The case without a blank after the colon shows
// that the blank belongs to the prefix: without it the text is wrapped like any other.
TEST(AttemptErrorText, KeepsTheStoresTextAndNamesTheCodeOtherwise) {
  struct Case {
    int code;
    std::string message, text;
  } cases[] = {
      {4, "context deadline exceeded", "rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
      {14, "connection refused", "rpc error: code = Unavailable desc = connection refused"},
      {16, "", "rpc error: code = Unauthenticated desc = "},
      {99, "x", "rpc error: code = Unknown desc = x"},
      {3, "etcdserver: request is too large", "etcdserver: request is too large"},
      {9, "etcdserver: permission denied", "etcdserver: permission denied"},
      {3, "etcdserver:no blank", "rpc error: code = InvalidArgument desc = etcdserver:no blank"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, attemptErrorText(static_cast<AttemptCode>(c.code), c.message));
}

TEST(RetryPause, PausesAfterEachRoundOverAQuorumOfEndpoints) {
  struct Case {
    size_t endpoints;
    const char* pausedAttempts;  // attempts 1 to 6: 'p' for a pause, '-' for none
  } cases[] = {
      {1, "pppppp"},
      {2, "-p-p-p"},
      {3, "-p-p-p"},
      {5, "--p--p"},
  };
  for (const Case& c : cases) {
    for (int attempt = 1; attempt <= 6; ++attempt) {
      int64_t pause = retryPauseNs(attempt, c.endpoints);
      // Attempts count from 1 and the string from 0. With five endpoints the quorum is 3, so the
      // marks at attempts 3 and 6 are pauses.
      if (c.pausedAttempts[attempt - 1] == 'p') {
        // The bounds are 25 ms less and plus the 10 % jitter.
        EXPECT_GE(pause, 22'500'000) << c.endpoints << " endpoints, attempt " << attempt;
        EXPECT_LE(pause, 27'500'000) << c.endpoints << " endpoints, attempt " << attempt;
      } else {
        EXPECT_EQ(pause, 0) << c.endpoints << " endpoints, attempt " << attempt;
      }
    }
  }
}

TEST(FailedAttemptLine, IsOneJsonObjectWithEveryTextEscaped) {
  EXPECT_EQ(
      "{\"level\":\"warn\",\"ts\":\"2026-12-16T03:00:00.123+0000\",\"caller\":\"store.cpp\","
      "\"msg\":\"retrying of unary invoker failed\",\"target\":\"etcd-endpoints://127.0.0.1:1,\\\"x\\\"\","
      "\"attempt\":7,\"error\":\"a\\\\b \\u000a\\u0009\\u0001 \xc3\xa9\"}\n",
      failedAttemptLine("2026-12-16T03:00:00.123+0000", "127.0.0.1:1,\"x\"", 7, "a\\b \n\t\x01 \xc3\xa9"));
}

// Unlike the failed attempt's target, the endpoint gets no scheme put before it, and its leading
// blank is kept.
TEST(NoConnectionLine, IsOneJsonObjectWithoutAnAttemptAndEveryTextEscaped) {
  EXPECT_EQ(
      "{\"level\":\"warn\",\"ts\":\"2026-12-16T03:00:00.123+0000\",\"caller\":\"store.cpp\","
      "\"msg\":\"no connection to the store\",\"target\":\" https://h:1\\\"\","
      "\"error\":\"name not resolved: h (a\\\\b \\u000a)\"}\n",
      noConnectionLine("2026-12-16T03:00:00.123+0000", " https://h:1\"", "name not resolved: h (a\\b \n)"));
}

TEST(GrpcErrorLine, NamesGrpcsFileByItsLastPartAndEscapesTheText) {
  EXPECT_EQ(
      "{\"level\":\"warn\",\"ts\":\"2026-12-16T03:00:00.123+0000\",\"caller\":\"grpc/ev_posix.cc:183\","
      "\"msg\":\"gRPC error\",\"error\":\"No event engine could be initialized from \\\"none\\\"\"}\n",
      grpcErrorLine("2026-12-16T03:00:00.123+0000", "src/core/lib/iomgr/ev_posix.cc", 183,
                    "No event engine could be initialized from \"none\""));
}

// The whole text must match, with an offset of either sign, so the test holds in any time zone.
TEST(LogTimestamp, IsLocalTimeWithMillisecondsAndOffset) {
  EXPECT_TRUE(std::regex_match(logTimestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})")))
      << logTimestamp();
}
