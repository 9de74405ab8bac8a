#pragma once

#include "file_io.h"

// What the signals that arrived ask a long-running keyloom-sync for.
struct SignalRequests {
  bool stop = false;    // SIGTERM or SIGINT: finish the transaction in flight and end
  bool reread = false;  // SIGHUP: read the bootstrap file again
  const char* stopName = "";  // the signal that asked to stop, e.g. "SIGTERM"
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it starts later,
// and returns a signalfd that receives them, for poll(2). Called before any other thread starts,
// so that no thread takes them with their default action. Throws Error when signalfd fails.
FileDescriptor watchSignals();

// The same for a one-shot apply: SIGTERM and SIGINT only (SIGHUP keeps its default action), so that
// a stopped apply can finish its transaction in flight and release its lock.
FileDescriptor watchStopSignals();

// True when SIGTERM or SIGINT came and waits to be taken, without taking it: lets a long first
// apply stop after its transaction in flight.
bool stopPending();

// Reads every waiting signal from `signals` without blocking.
SignalRequests takeSignals(const FileDescriptor& signals);
