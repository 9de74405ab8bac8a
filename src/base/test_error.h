#pragma once

// For unit tests: a step's failure as text. Only tests include this.

#include <string>

#include "error.h"

// The text of the Error that `step` throws; "" when it throws none.
std::string errorOf(auto&& step) {
  try {
    step();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}
