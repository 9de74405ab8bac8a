#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "credentials.h"
#include "endpoint.h"
#include "error.h"
#include "file_io.h"
#include "flags.h"
#include "import.h"
#include "provision.h"

namespace {

void writeStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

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
    std::string endpoints = chosenEndpoints(options.etcd, wasNamed(options, "etcd"), std::getenv("ETCDCTL_ENDPOINTS"));
    Config config{connectStore(endpoints, credentials), options.normalize, options.prefix, options.timeout};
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
