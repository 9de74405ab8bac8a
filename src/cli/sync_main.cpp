/*
 * Hands runKeyloomSync to runProcess, which ends the process itself and never returns.
 */
#include "cli.h"
#include "process.h"

int main(int argc, char** argv) { runProcess(runKeyloomSync, argc, argv); }
