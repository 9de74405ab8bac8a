#pragma once

// What the unit tests that talk to the test etcd share: its endpoint, key paths of their own, and
// a step's failure as text (test_error.h). Only tests include this.

#include <chrono>
#include <cstdlib>
#include <string>

#include "duration.h"
#include "test_error.h"

// One second, as store requests take their timeouts.
constexpr Duration kSecond = 1'000'000'000;

// The test etcd's endpoint (KEYLOOM_TEST_ETCD); null when unset: the tests that need a store skip
// without one.
inline const char* testEndpoint() { return std::getenv("KEYLOOM_TEST_ETCD"); }

// A path that no other test or run uses: "/<root>/<name>/<now in nanoseconds>", without a slash at
// the end.
inline std::string uniqueTestPath(const std::string& root, const std::string& name) {
  return "/" + root + "/" + name + "/" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}
