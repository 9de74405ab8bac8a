/*
 * Runs failureReport on jobs that finish or throw and compares the whole returned text, line feed
 * included.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>

#include "error.h"

TEST(FailureReport, EveryExceptionBecomesOneReportLine) {
  // bad_array_new_length derives from bad_alloc, so it shares that report; "stoi" is libstdc++'s
  // exception text.
  struct Case {
    const char* name;
    std::function<void()> job;
    std::string report;
  } cases[] = {
      {"completes", [] {}, ""},
      {"Error", [] { throw Error("yaml: line 3: could not find expected ':'"); },
       "panic: yaml: line 3: could not find expected ':'\n"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "panic: out of memory\n"},
      {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, "panic: out of memory\n"},
      {"invalid_argument", [] { std::stoi("port"); }, "panic: stoi\n"},
  };
  // EXPECT_EQ lets later rows run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(failureReport(c.job), c.report) << c.name;
}
