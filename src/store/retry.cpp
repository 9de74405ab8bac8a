/*
 * Decides whether and after what pause the store client repeats a failed attempt, and builds the
 * JSON warning lines it writes to standard error. The loop in store.cpp asks for a pause before
 * each repeat, turns a failure into text, then checks its code against the retry rule. The line
 * builders take the time as an argument and do no output, so equal input gives equal text; the log
 * functions add the current time and write the line.
 */
#include "retry.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <random>

#include "json.h"

namespace {

// Pause between rounds of attempts, and its jitter fraction.
constexpr int64_t kRetryPauseNs = 25'000'000;
constexpr double kRetryJitter = 0.10;

// gRPC's name of a status code.
const char* codeName(AttemptCode code) {
  static const char* const names[] = {
      "OK",          "Canceled",          "Unknown",          "InvalidArgument", "DeadlineExceeded",
      "NotFound",    "AlreadyExists",     "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",     "OutOfRange",        "Unimplemented",    "Internal",        "Unavailable",
      "DataLoss",    "Unauthenticated"};
  int i = static_cast<int>(code);
  // The number is the index, so the table must keep gRPC's order. A number outside 0 to 16, such
  // as 99, gives Unknown instead of a read past the end.
  return i >= 0 && i < static_cast<int>(std::size(names)) ? names[i] : "Unknown";
}

}  // namespace

bool shouldRetry(AttemptCode code, bool retryUnavailable) {
  return code == AttemptCode::DeadlineExceeded || code == AttemptCode::Canceled ||
         (retryUnavailable && code == AttemptCode::Unavailable);
}

std::string attemptErrorText(AttemptCode code, std::string_view message) {
  // Passed on bare because store.cpp compares the whole text with known rejections, for instance
  // to spot a stale token; a prefix added here would break those matches.
  if (message.starts_with("etcdserver: ")) return std::string(message);
  return std::string("rpc error: code = ") + codeName(code) + " desc = " + std::string(message);
}

int64_t retryPauseNs(int attempt, size_t endpointCount) {
  // A majority: 1 for one endpoint, 2 for two or three, 3 for five, so with five only attempts 3,
  // 6, 9 and so on pause. An empty list gives 1, which keeps the remainder below from dividing by
  // zero.
  size_t quorum = endpointCount / 2 + 1;
  if (attempt % quorum != 0) return 0;
  // Seeded on first use and shared by later calls. Drawing changes it without a lock, so two
  // threads must not do this at once.
  static std::mt19937_64 random{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(-kRetryJitter, kRetryJitter);
  return static_cast<int64_t>(kRetryPauseNs * (1.0 + jitter(random)));
}

std::string logTimestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so both parts describe one moment.
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d%s", date, millis, zone);
  return out;
}

std::string failedAttemptLine(std::string_view timestamp, std::string_view target, int attempt,
                              std::string_view error) {
  std::string line = "{\"level\":\"warn\",\"ts\":";
  appendJsonString(&line, timestamp);
  // The caller is the store client, whose attempt loop reports every failed attempt.
  line += ",\"caller\":\"store.cpp\",\"msg\":\"retrying of unary invoker failed\",\"target\":";
  appendJsonString(&line, "etcd-endpoints://" + std::string(target));
  line += ",\"attempt\":" + std::to_string(attempt) + ",\"error\":";
  appendJsonString(&line, error);
  line += "}\n";
  return line;
}

std::string noConnectionLine(std::string_view timestamp, std::string_view endpoint, std::string_view error) {
  std::string line = "{\"level\":\"warn\",\"ts\":";
  appendJsonString(&line, timestamp);
  line += ",\"caller\":\"store.cpp\",\"msg\":\"no connection to the store\",\"target\":";
  appendJsonString(&line, endpoint);
  line += ",\"error\":";
  appendJsonString(&line, error);
  line += "}\n";
  return line;
}

std::string grpcErrorLine(std::string_view timestamp, std::string_view file, int line, std::string_view message) {
  std::string text = "{\"level\":\"warn\",\"ts\":";
  appendJsonString(&text, timestamp);
  // Keeps what follows the last slash; a name without a slash stays whole.
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  text += ",\"caller\":";
  appendJsonString(&text, "grpc/" + std::string(file) + ":" + std::to_string(line));
  text += ",\"msg\":\"gRPC error\",\"error\":";
  appendJsonString(&text, message);
  text += "}\n";
  return text;
}

void logFailedAttempt(std::string_view target, int attempt, std::string_view error) {
  std::string line = failedAttemptLine(logTimestamp(), target, attempt, error);
  // One write for the whole line, so that other threads' output to this stream does not land
  // inside it.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void logNoConnection(std::string_view endpoint, std::string_view error) {
  std::string line = noConnectionLine(logTimestamp(), endpoint, error);
  std::fwrite(line.data(), 1, line.size(), stderr);
}
