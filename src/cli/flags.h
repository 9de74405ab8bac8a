#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "duration.h"

// Settings chosen on the command line; the initial values are keyloom's defaults. Each program
// reads only the fields of the options it accepts.
struct Options {
  std::string etcd = "127.0.0.1:2379";
  std::string file = "file.yml";
  bool import = false;
  bool normalize = true;
  std::string prefix = "/services/config";
  Duration timeout = 3'000'000'000;
  bool dryRun = false;  // keyloom-sync: show the plan, write nothing
  bool prune = false;   // keyloom-sync: delete keys under the prefix that the file does not have
  bool json = false;    // keyloom-sync: the plan or the result as one JSON document
  std::vector<std::string> files{"file.yml"};  // keyloom-sync: the bootstrap files, read one after another
  bool allowEmpty = false;  // keyloom-sync: apply a plan that deletes keys although the files write none
  int64_t maxDeletes = -1;  // keyloom-sync: the most keys an apply may delete; -1: no limit
  std::string color = "auto";  // keyloom-sync: when plan lines are coloured: auto, always or never
  bool diff = false;    // keyloom-sync: a diff of the lines of each changed multi-line value
  bool quiet = false;   // keyloom-sync: the summary line alone, no plan lines
  bool watch = false;   // keyloom-sync: go on keeping the store as the file says until SIGTERM
  std::string metrics;  // keyloom-sync -watch: the HOST:PORT (or :PORT, every address) to serve metrics and health checks on
  std::string out;      // keyloom-sync: the file to save the plan in
  std::string plan;     // keyloom-sync: the saved plan to apply instead of a file
  bool requireSeal = false;  // keyloom-sync: save and apply only plans sealed with KEYLOOM_SYNC_PLAN_KEY
  std::string lock;     // keyloom-sync: the path whose lock directory an apply takes
  std::vector<std::string> redact;  // keyloom-sync: globs of the keys whose values output hides
  Duration lockTimeout = 30'000'000'000;  // keyloom-sync: how long an apply waits for the lock
  Duration resync = 600'000'000'000;  // keyloom-sync -watch: how often the scope is read again in full; 0: never
  bool version = false;  // keyloom-sync: print the version and exit
  std::vector<std::string> named;  // the options the command line set, in order, without "-"
};

// The options one program accepts, with their help lines and defaults; opaque outside flags.cpp.
struct FlagSet;
extern const FlagSet kKeyloomFlags;  // keyloom's six options
extern const FlagSet kSyncFlags;     // keyloom-sync's options

// The options with the defaults of the program whose options are `flags`.
Options defaultOptions(const FlagSet& flags);

// True when the command line named the option `name` (without "-").
bool wasNamed(const Options& options, std::string_view name);

// How reading the command line ended.
enum class ParseStatus { Parsed, Help, Failed };

// The outcome of parseFlags.
struct ParseResult {
  ParseStatus status;
  std::string message;  // the option error message, without line feed, when status is Failed
  size_t operands = 0;  // how many arguments were left after the options (the first operand on)
  std::string firstOperand;  // the first of them, when there is one
};

// Reads the arguments after the program name into *options (options not named keep their current
// value). Prints nothing: on Failed the caller reports message and the usage text and exits 2, on
// Help it prints the usage text and exits 0.
ParseResult parseFlags(const std::vector<std::string>& args, Options* options, const FlagSet& flags = kKeyloomFlags);

// The usage text for the program invoked as `program`, every line ended by LF.
std::string usageText(std::string_view program, const FlagSet& flags = kKeyloomFlags);

