/*
 * Turns SIGTERM, SIGINT and SIGHUP into requests read from a non-blocking signalfd, with a
 * separate peek at pending stops that consumes nothing.
 */
#include "signal_watch.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "error.h"

namespace {

// The signals a long-running keyloom-sync takes through its signalfd.
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

FileDescriptor watchSignals() {
  sigset_t set = watchedSignals();
  // Blocking comes first: an unblocked signal would take its default action and end the process
  // instead of waiting for the descriptor.
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) throw Error("sigmask: " + systemReason(err));
  FileDescriptor fd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (fd.number < 0) throw Error("signalfd: " + systemReason(errno));
  return fd;
}

// A stop that takeSignals has read no longer counts, since reading removes it from the pending
// set.
bool stopPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

SignalRequests takeSignals(const FileDescriptor& signals) {
  SignalRequests requests;
  signalfd_siginfo info;
  for (;;) {
    ssize_t got = ::read(signals.number, &info, sizeof info);
    if (got < 0 && errno == EINTR) continue;
    // A drained descriptor fails with EAGAIN, which ends the loop here.
    if (got != static_cast<ssize_t>(sizeof info)) return requests;
    if (info.ssi_signo == SIGHUP) {
      requests.reread = true;
    } else if (!requests.stop) {
      requests.stop = true;
      requests.stopName = info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
    }
  }
}
