// Arbitrary bytes as a command line: split at NUL bytes into arguments and parsed as keyloom's
// options; each argument is also read as a duration. Checks that parsing never crashes and that
// every duration reads back from its own written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "duration.h"
#include "flags.h"

namespace {

// formatDuration(d) must be a duration that parseDuration reads back as d.
void checkRoundTrip(Duration d) {
  Duration back = 0;
  if (!parseDuration(formatDuration(d), &back) || back != d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The first eight bytes, when there are that many, are also a duration of their own: this
  // reaches the extremes (the most negative value among them) that written forms seldom hit.
  if (size >= sizeof(int64_t)) {
    int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    checkRoundTrip(raw);
  }

  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t end = input.find('\0', start);
    args.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  Options options;
  ParseResult result = parseFlags(args, &options);
  if (result.status == ParseStatus::Failed && result.message.empty()) std::abort();
  if (result.status != ParseStatus::Failed && !result.message.empty()) std::abort();
  if (result.status == ParseStatus::Parsed) checkRoundTrip(options.timeout);

  for (const std::string& arg : args) {
    Duration d = 0;
    if (parseDuration(arg, &d)) checkRoundTrip(d);
  }
  if (!args.empty()) (void)usageText(args[0]);
  return 0;
}
