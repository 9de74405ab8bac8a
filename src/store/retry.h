#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Attempts per request, the first one included.
constexpr int kMaxAttempts = 100;

// The status code an attempt ended with, numbered as gRPC numbers its status codes. Only the codes
// the retry rule names are listed; any other code is carried by its number.
enum class AttemptCode : int {
  Ok = 0,
  Canceled = 1,
  DeadlineExceeded = 4,
  Unavailable = 14,
};

// True when an attempt that ended with `code` is repeated: after DeadlineExceeded or Canceled,
// and after Unavailable when the request allows it.
bool shouldRetry(AttemptCode code, bool retryUnavailable);

// The text a failed attempt is reported with: the store's own text for its rejections,
// otherwise the status code's name and the description `message`.
std::string attemptErrorText(AttemptCode code, std::string_view message);

// The pause before attempt n (n >= 1): one jittered pause after each round over a quorum of endpoints.
int64_t retryPauseNs(int attempt, size_t endpointCount);

// Local time with milliseconds and UTC offset, e.g. 2026-12-16T03:00:00.123+0000.
std::string logTimestamp();

// The JSON line, LF-ended, that reports failed attempt number `attempt` (from 0) of a request to
// the endpoint list `target` at time `timestamp`.
std::string failedAttemptLine(std::string_view timestamp, std::string_view target, int attempt,
                              std::string_view error);

// Writes the failed attempt's line, stamped with the time now, to standard error.
void logFailedAttempt(std::string_view target, int attempt, std::string_view error);

// The JSON line, LF-ended, that reports at time `timestamp` that no connection to `endpoint` came up,
// and `error`, why.
std::string noConnectionLine(std::string_view timestamp, std::string_view endpoint, std::string_view error);

// The JSON line, LF-ended, that reports at time `timestamp` an error gRPC logged: its text `message`,
// and where in gRPC's source it was logged (`file`, only its last part kept, and `line`).
std::string grpcErrorLine(std::string_view timestamp, std::string_view file, int line, std::string_view message);

// Writes the line about an endpoint without a connection, stamped with the time now, to standard error.
void logNoConnection(std::string_view endpoint, std::string_view error);
