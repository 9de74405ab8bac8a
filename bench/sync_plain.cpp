// keyloom-sync with a plain store client (no keep-alive, no leader checks, no failover): the
// baseline of the benchmark's rows on what those cost.
#include "cli.h"
#include "process.h"

int main(int argc, char** argv) { runProcess(runKeyloomSyncPlainClient, argc, argv); }
