#pragma once

// Runs one of the programs as the whole process: `program` gets the arguments and returns the exit
// status, with which the process then ends at once (the store client's background threads are not
// waited for). Under AddressSanitizer a leak found on the way out ends it with the leak report.
[[noreturn]] void runProcess(int (*program)(int argc, char** argv), int argc, char** argv);
