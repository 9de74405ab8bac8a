#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "cli.h"

int main(int argc, char** argv) {
  // A progress line that cannot be written (stdout closed) is ignored rather than ending the run.
  std::signal(SIGPIPE, SIG_IGN);
  int status = runKeyloom(argc, argv);
  // The store client is never shut down: the end of the process ends its connections,
  // without waiting for gRPC's background threads to wind down.
  std::fflush(nullptr);
  _exit(status);
}
