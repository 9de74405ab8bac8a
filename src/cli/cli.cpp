#include "cli.h"

#include <unistd.h>

#include <algorithm>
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
#include "metrics.h"
#include "provision.h"
#include "quote.h"
#include "say.h"
#include "signal_watch.h"
#include "sync.h"
#include "sync_saved.h"
#include "keep_scope.h"
#include "version.h"

namespace {

void writeStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// An option error that only the options together make, or the operands left after them; ""
// when there is none.
using CombinationCheck = std::string (*)(const Options& options, const ParseResult& parsed);

// Parses the arguments with `flags` into *options and checks them with `check`, when given.
// Returns -1 when the run goes on, otherwise the exit status after the usage text (help: 0) or
// the option error and the usage text (2) were written.
int parseCommandLine(int argc, char** argv, const FlagSet& flags, const char* name, Options* options,
                     CombinationCheck check = nullptr) {
  std::string program = argc > 0 ? argv[0] : name;
  *options = defaultOptions(flags);
  ParseResult parsed = parseFlags(std::vector<std::string>(argv + (argc > 0), argv + argc), options, flags);
  if (parsed.status == ParseStatus::Help) {
    writeStderr(usageText(program, flags));
    return 0;
  }
  if (parsed.status == ParseStatus::Parsed && check) parsed.message = check(*options, parsed);
  if (parsed.status == ParseStatus::Failed || !parsed.message.empty()) {
    // With -json (when read before the error), an option error too leaves its document.
    if (options->json) writeFully(STDOUT_FILENO, endingJson(false, parsed.message, nullptr));
    writeStderr(parsed.message + "\n" + usageText(program, flags));
    return 2;
  }
  return -1;
}

// keyloom-sync takes nothing but options, and deletes only in a part of the store the files own.
// -version is answered whatever else is named.
std::string syncCombinationError(const Options& options, const ParseResult& parsed) {
  if (options.version) return "";
  if (parsed.operands)
    return "argument " + quoted(parsed.firstOperand) +
           " is not an option: keyloom-sync takes only options (several files: -file a.yml -file b.yml)";
  if (options.prune && !wasNamed(options, "prefix"))
    return "flag -prune needs -prefix: only keys under a prefix the file owns are deleted";
  if (options.prune && scopeRoot(options.prefix).empty())
    return "flag -prune needs a -prefix that names part of the store: " + quoted(options.prefix) +
           " names all of it";
  if (options.files.size() > WantedState::kMaxFiles)
    return "flag -file is given more than " + std::to_string(WantedState::kMaxFiles) + " times";
  if (wasNamed(options, "metrics") && !options.watch)
    return "flag -metrics needs -watch: only a run that goes on serves metrics";
  if (options.watch && std::count(options.files.begin(), options.files.end(), "-"))
    return "flag -watch cannot watch standard input (-file -): name the files";
  if (wasNamed(options, "resync") && !options.watch)
    return "flag -resync needs -watch: only a watching run reads the store again";
  if (options.resync < 0) return "flag -resync cannot be negative: 0 turns the resync off";
  if (std::count(options.files.begin(), options.files.end(), "-") > 1)
    return "flag -file names - (standard input) more than once: it can be read only once";
  if (options.watch && wasNamed(options, "out"))
    return "flag -out cannot be used with -watch: -out saves one plan and changes nothing";
  // A saved plan holds its scope and its changes: nothing else decides them.
  for (const char* decided : {"file", "prefix", "prune", "out", "allow-empty", "max-deletes", "watch"})
    if (wasNamed(options, "plan") && wasNamed(options, decided))
      return "flag -" + std::string(decided) + " cannot be used with -plan: the saved plan holds what to write";
  return "";
}

// The run's settings and store client. The credentials' files are read here, before the bootstrap
// file and before the export file; the endpoints are -etcd's, or etcdctl's variable without it.
// `faults` is what the client does about members that freeze or lose their leader.
Config configFrom(const Options& options, const FaultHandling& faults = {}) {
  Credentials credentials = credentialsFromEnvironment(std::getenv);
  std::string endpoints = chosenEndpoints(options.etcd, wasNamed(options, "etcd"), std::getenv("ETCDCTL_ENDPOINTS"));
  return Config{connectStore(endpoints, credentials, faults), options.normalize, options.prefix, options.timeout};
}

// How keyloom-sync writes its plan lines: -color's choice against standard output and the
// environment, -diff and -quiet.
PlanStyle planStyle(const Options& options) {
  bool colour = useColour(options.color, isatty(STDOUT_FILENO), std::getenv("NO_COLOR"), std::getenv("TERM"));
  return PlanStyle{colour, options.diff, options.quiet, Redaction{options.redact, fingerprintKeyFromEnvironment()}};
}

// The failure of a one-shot apply that SIGTERM or SIGINT (`signal`) stopped; how much is in the
// store follows it (appliedBeforeFailure).
std::string stoppedApplyText(std::string_view signal, const SyncRun& run) {
  if (!run.applying) return "stopped by " + std::string(signal) + " while waiting for the lock; nothing was written";
  return "stopped by " + std::string(signal) + " after the transaction in flight; the lock is released";
}

}  // namespace

int runKeyloom(int argc, char** argv) {
  Options options;
  if (int status = parseCommandLine(argc, argv, kKeyloomFlags, "keyloom", &options); status >= 0) return status;

  OutputFile output;  // the export's output file while it is open
  std::string report = failureReport([&] {
    Config config = configFrom(options);
    if (!options.import) {
      provision(config, options.file);
      return;
    }
    output = createOutput(options.file);
    importData(config, &output);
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

namespace {

// keyloom-sync, its store client doing `faults`.
int runSync(int argc, char** argv, const FaultHandling& faults) {
  Options options;
  if (int status = parseCommandLine(argc, argv, kSyncFlags, "keyloom-sync", &options, syncCombinationError);
      status >= 0)
    return status;
  if (options.version) {
    std::string report = failureReport([] { say("keyloom-sync " + buildVersion() + "\n", IfUnwritten::Throw); });
    writeStderr(report);
    return report.empty() ? 0 : 2;
  }
  // The metrics server listens before anything is read or written: an address it cannot listen on
  // is an option error. A turn of the watch makes a few requests, each within -timeout, and may
  // wait for the lock: one that takes far longer than that is stuck.
  if (wasNamed(options, "metrics"))
    if (std::string error = serveMetrics(options.metrics, 2 * options.lockTimeout + 20 * options.timeout);
        !error.empty()) {
      if (options.json) writeFully(STDOUT_FILENO, endingJson(false, error, nullptr));
      writeStderr(error + "\n" + usageText(argc > 0 ? argv[0] : "keyloom-sync", kSyncFlags));
      return 2;
    }

  SyncRequest request;
  request.files = options.files;
  request.owned = wasNamed(options, "prefix");
  request.scopeRoot = scopeRoot(options.prefix);
  request.prune = options.prune;
  request.dryRun = options.dryRun || wasNamed(options, "out");  // -out saves the plan and writes nothing else
  request.json = options.json;
  request.style = planStyle(options);
  request.allowEmpty = options.allowEmpty;
  request.maxDeletes = options.maxDeletes;
  request.out = options.out;
  request.planFile = options.plan;
  request.lockPath = options.lock;
  request.lockTimeout = options.lockTimeout;
  request.resync = options.resync;
  request.watching = options.watch;
  SyncRun run;
  int status = 0;
  WatchInputs inputs;  // with -watch: the signals and the file's directory, taken before any thread starts
  std::string report = failureReport([&] {
    request.requireSeal = options.requireSeal || sealRequiredByEnvironment();
    if (options.watch) {
      inputs = watchInputs(options.files);
      request.stopRequested = stopPending;  // a signal during the first apply ends it between transactions
      request.stopDescriptor = inputs.signals.number;
    } else if (!request.dryRun) {
      inputs.signals = watchStopSignals();  // an apply stopped by a signal finishes its transaction in flight
      request.stopRequested = stopPending;
      request.stopDescriptor = inputs.signals.number;
    }
    FaultHandling handling = faults;
    handling.longIdle = options.watch;  // a watcher idles for hours between small messages
    handling.showGrpcErrors = true;     // gRPC's errors are keyloom-sync's warnings; keyloom drops them
    Config config = configFrom(options, handling);
    if (options.watch) {
      status = keepScope(config, request, &run, &inputs);
    } else {
      status = request.planFile.empty() ? syncStore(config, request, &run) : applySavedPlan(config, request, &run);
      if (run.applied.stopped) throw Error(stoppedApplyText(takeSignals(inputs.signals).stopName, run));
    }
  });
  if (report.empty()) return status;
  // With -json every ending leaves one document on standard output: a run that failed after making
  // its plan still says what it planned and how far it got, one that failed or was stopped before
  // says so (an apply stopped by a signal wrote its document, outcome "stopped", before it ended).
  if (request.json) {
    std::string error = report.substr(std::string("panic: ").size());
    error.pop_back();  // the report's line feed
    writeFully(STDOUT_FILENO, failedRunJson(request, run, error));
  }
  writeStderr(report);
  if (run.applying) writeStderr(appliedBeforeFailure(run));
  return 2;
}

}  // namespace

// keyloom-sync runs against clusters whose members may freeze or be cut off: its client notices a
// member that stops answering or has no leader, and moves on to another one.
int runKeyloomSync(int argc, char** argv) { return runSync(argc, argv, FaultHandling{true, true, true}); }

int runKeyloomSyncPlainClient(int argc, char** argv) { return runSync(argc, argv, FaultHandling{}); }
