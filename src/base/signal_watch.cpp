/*
 * Turns termination and hangup signals into data read from a descriptor. The signals are blocked
 * first, so they stay pending until takeSignals reads them; stopPending looks at that same pending
 * set and leaves it unchanged.
 */
#include "signal_watch.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "error.h"

namespace {

// The signals keyloom-sync takes through its signalfd: the stops, and SIGHUP when `hangup`.
sigset_t watchedSignals(bool hangup) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (hangup) sigaddset(&set, SIGHUP);
  return set;
}

// Blocks `set` and returns a signalfd that receives it.
FileDescriptor signalDescriptor(const sigset_t& set) {
  // Blocking comes before the signalfd exists, since an unblocked signal would still take its
  // usual action. pthread_sigmask returns its error code instead of setting errno.
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) throw Error("sigmask: " + systemReason(err));
  FileDescriptor fd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (fd.number < 0) throw Error("signalfd: " + systemReason(errno));
  return fd;
}

}  // namespace

FileDescriptor watchSignals() { return signalDescriptor(watchedSignals(true)); }

FileDescriptor watchStopSignals() { return signalDescriptor(watchedSignals(false)); }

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
    // The descriptor is non-blocking, so once no signal waits the read fails and the loop ends
    // with what was gathered.
    if (got != static_cast<ssize_t>(sizeof info)) return requests;
    if (info.ssi_signo == SIGHUP) {
      requests.reread = true;
    } else if (!requests.stop) {
      requests.stop = true;
      // Only the first stop signal read sets the name; later ones change nothing.
      requests.stopName = info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
    }
  }
}
