#pragma once

#include <string>

// The system's description of errno value `err`, starting in lower case as the tool's messages write it.
std::string systemReason(int err);
