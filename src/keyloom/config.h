#pragma once

#include <string>

#include "duration.h"
#include "store.h"

// The run's settings, filled once from the command line and handed by value to each job.
struct Config {
  Store client;       // the store client shared by every request of the run
  bool isNormalize;   // trim trailing blanks from every line of exported values
  std::string prefix; // key prefix an export reads
  Duration timeout;   // deadline of each single store request
};
