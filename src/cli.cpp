#include "cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "credentials.h"
#include "error.h"
#include "file_io.h"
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
OutputFile createOutput(const std::string& name) {
  FileDescriptor file(::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.number < 0) {
    int err = errno;
    throw Error("open " + name + ": " + systemReason(err));
  }
  return OutputFile{std::move(file), name};
}

// Closes the output file if it is open; returns the error text, or "" when there was nothing to
// close or it closed cleanly.
std::string closeOutput(OutputFile* output) {
  if (output->fd.number < 0) return "";
  int err = output->fd.close();
  return err == 0 ? "" : "close " + output->name + ": " + systemReason(err);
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

  OutputFile output;  // the export's output file while it is open
  std::string report = failureReport([&] {
    // The credentials' files are read now, before the bootstrap file and before the export file.
    Credentials credentials = credentialsFromEnvironment(std::getenv);
    Config config{connectStore(splitEndpoints(options.etcd), kDialTimeout, credentials), options.normalize,
                  options.prefix, options.timeout};
    if (!options.import) {
      provision(config, options.file);
      return;
    }
    output = createOutput(options.file);
    importData(config, output);
    std::string closeError = closeOutput(&output);
    if (!closeError.empty()) throw Error(closeError);
  });
  if (report.empty()) return 0;
  // A failed export's file is closed before the report; a failing close is reported too.
  std::string closeError = closeOutput(&output);
  if (!closeError.empty()) report += "\tpanic: " + closeError + "\n";
  writeStderr(report);
  return 2;
}

std::string failureReport(const std::function<void()>& job) {
  try {
    job();
    return "";
  } catch (const std::bad_alloc&) {
    return "panic: out of memory\n";
  } catch (const std::exception& failure) {
    return "panic: " + std::string(failure.what()) + "\n";
  }
}
