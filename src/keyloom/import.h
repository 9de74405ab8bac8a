#pragma once

#include <string>
#include <string_view>

#include "config.h"
#include "file_io.h"

// The export job: reads every key under config.prefix and writes it as one YAML document to `output`.
void importData(Config config, OutputFile* output);

// The text with trailing spaces and tabs removed from every line.
std::string normalizeValue(std::string_view text);
