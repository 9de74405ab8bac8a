#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "duration.h"

// Settings chosen on the command line; the initial values are the defaults.
struct Options {
  std::string etcd = "127.0.0.1:2379";
  std::string file = "file.yml";
  bool import = false;
  bool normalize = true;
  std::string prefix = "/services/config";
  Duration timeout = 3'000'000'000;
  std::vector<std::string> named;  // the options the command line set, in order, without "-"
};

// How reading the command line ended.
enum class ParseStatus { Parsed, Help, Failed };

// The outcome of parseFlags.
struct ParseResult {
  ParseStatus status;
  std::string message;  // the option error message, without line feed, when status is Failed
};

// Reads the arguments after the program name into *options (options not named keep their current
// value). Prints nothing: on Failed the caller reports message and the usage text and exits 2, on
// Help it prints the usage text and exits 0.
ParseResult parseFlags(const std::vector<std::string>& args, Options* options);

// The usage text for the program invoked as `program`, every line ended by LF.
std::string usageText(std::string_view program);

