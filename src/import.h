#pragma once

#include "config.h"

// The export job: reads every key under config.prefix and writes it as YAML to the file descriptor `output`.
void importData(Config config, int output);
