#pragma once

// Runs keyloom with the process's arguments (argv[0] is the program name); returns the exit status.
int runKeyloom(int argc, char** argv);
