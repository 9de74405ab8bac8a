#pragma once

#include <functional>
#include <string>

// Runs keyloom with the process's arguments (argv[0] is the program name); returns the exit status.
int runKeyloom(int argc, char** argv);

// Runs keyloom-sync with the process's arguments; returns the exit status: 0 when the store
// matches the file, 1 when a dry run found differences, 2 for an option error or a failure.
int runKeyloomSync(int argc, char** argv);

// keyloom-sync with a plain store client: no keep-alive, no leader checks, no failover. The
// benchmark's baseline for what those cost; otherwise the same program.
int runKeyloomSyncPlainClient(int argc, char** argv);

// Runs a job and returns its failure report, "panic: <reason>\n", or "" when it completed. The
// reason is "out of memory" for std::bad_alloc and the exception's text for any other std::exception.
std::string failureReport(const std::function<void()>& job);
