#include "cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "error.h"
#include "flags.h"
#include "import.h"
#include "provision.h"
#include "system_error.h"

namespace {

// Every store client gets this dial timeout.
constexpr Duration kDialTimeout = 5'000'000'000;

void writeStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

std::vector<std::string> splitEndpoints(const std::string& list) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    parts.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// Creates the export's output file, or truncates it when it exists.
int createOutput(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Error("open " + name + ": " + systemReason(errno));
  return fd;
}

// Closes the output file; returns the error text, or "" when it closed cleanly.
std::string closeOutput(int fd, const std::string& name) {
  if (::close(fd) == 0) return "";
  return "close " + name + ": " + systemReason(errno);
}

}  // namespace

int runKeyloom(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "keyloom";
  Options options;
  ParseResult parsed = parseFlags(std::vector<std::string>(argv + (argc > 0), argv + argc), &options);
  if (parsed.status == ParseStatus::Help) {
    writeStderr(usageText(program));
    return 0;
  }
  if (parsed.status == ParseStatus::Failed) {
    writeStderr(parsed.message + "\n" + usageText(program));
    return 2;
  }

  int output = -1;  // the export's output file while it is open
  try {
    Config config{connectStore(splitEndpoints(options.etcd), kDialTimeout), options.normalize, options.prefix,
                  options.timeout};
    if (!options.import) {
      provision(config, options.file);
      return 0;
    }
    output = createOutput(options.file);
    importData(config, OutputFile{output, options.file});
    std::string closeError = closeOutput(output, options.file);
    output = -1;
    if (!closeError.empty()) throw Error(closeError);
    return 0;
  } catch (const Error& failure) {
    std::string report = "panic: " + std::string(failure.what()) + "\n";
    if (output >= 0) {
      std::string closeError = closeOutput(output, options.file);
      if (!closeError.empty()) report += "\tpanic: " + closeError + "\n";
    }
    writeStderr(report);
    return 2;
  }
}
