#include "process.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif


#ifdef __SANITIZE_ADDRESS__
// LeakSanitizer's built-in suppressions. gRPC resolves host names such as "localhost" with c-ares,
// and the c-ares of Debian 12 (1.18.1) loses its copy of a name answered from /etc/hosts or its
// localhost fallback: 10 bytes for "localhost". c-ares is built without frame pointers, so such a
// leak's stack ends inside libcares; every block that c-ares itself allocates is left out of the
// leak report. keyloom's own code never calls c-ares.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so.2\n"; }

// LeakSanitizer's built-in options: a run whose only leaks were suppressed prints nothing.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace {

// True when a tracer such as strace or gdb is attached. LeakSanitizer stops the threads with
// ptrace to look for leaks, which fails under another tracer and ends the process.
bool isTraced() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return false;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
  std::fclose(status);
  return tracer != 0;
}

}  // namespace
#endif

void runProcess(int (*program)(int argc, char** argv), int argc, char** argv) {
  // A progress line that cannot be written (stdout closed) is ignored rather than ending the run.
  std::signal(SIGPIPE, SIG_IGN);
  int status = program(argc, argv);
  // The store client is never shut down (connectStore keeps every client for the process's life):
  // the end of the process ends its connections, without waiting for gRPC's background threads
  // to wind down.
  std::fflush(nullptr);
#ifdef __SANITIZE_ADDRESS__
  // _exit skips the leak check that AddressSanitizer runs at exit; a leak found here ends the
  // process with the sanitizer's report and a failing status instead.
  if (!isTraced()) __lsan_do_leak_check();
#endif
  _exit(status);
}
