#pragma once

#include <stdexcept>
#include <string>

// A failed step: carries the step's error text unchanged up to the failure report in main.
struct Error : std::runtime_error {
  explicit Error(const std::string& text) : std::runtime_error(text) {}
};

// The system's description of errno value `err`, starting in lower case as the tool's messages write it.
std::string systemReason(int err);
