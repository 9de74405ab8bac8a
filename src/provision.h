#pragma once

#include <string>

#include "config.h"

// The provisioning job: writes one store key per scalar value of the bootstrap file `fn`.
void provision(Config config, const std::string& fn);
