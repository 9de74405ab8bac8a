"""keyloom-sync -watch started in the background: its output lines read as they come, waited for
with a limit, and its end on a signal."""
import os
import queue
import signal
import subprocess
import tempfile
import threading
import time

# How long a line the run is expected to write may take; generous, for sanitizer builds on a loaded machine.
LINE_LIMIT_S = 30


class WatchRun:
    """One keyloom-sync -watch process; lines() holds every line of standard output read so far."""

    def __init__(self, binary, *args, cwd=None):
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([os.path.abspath(binary), *args], cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.stderr_file)
        self._queue = queue.Queue()
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.decode("utf-8", "surrogateescape").rstrip("\n"))
        self._queue.put(None)

    def next_line(self, limit_s=LINE_LIMIT_S):
        """The next line, or None when the output ended; fails after limit_s seconds without one."""
        try:
            line = self._queue.get(timeout=limit_s)
        except queue.Empty:
            raise AssertionError(f"no line within {limit_s} s; lines so far:\n" + "\n".join(self.lines)
                                 + "\nstderr:\n" + self.stderr()) from None
        if line is not None:
            self.lines.append(line)
        return line

    def wait_for(self, predicate, limit_s=LINE_LIMIT_S):
        """Reads lines until one satisfies predicate (a function, or text the line contains); returns
        the lines read up to and with it."""
        if isinstance(predicate, str):
            text = predicate
            predicate = lambda line: text in line  # noqa: E731
        end = time.monotonic() + limit_s
        seen = []
        while True:
            line = self.next_line(max(0.01, end - time.monotonic()))
            if line is None:
                raise AssertionError(f"the run ended (status {self.proc.wait()}) before the line; lines:\n"
                                     + "\n".join(self.lines) + "\nstderr:\n" + self.stderr())
            seen.append(line)
            if predicate(line):
                return seen

    def all_lines(self):
        """Every line written so far: those read before and those waiting, without waiting for more."""
        while not self._queue.empty():
            line = self._queue.get()
            if line is None:  # the end of the output stays for next_line
                self._queue.put(None)
                break
            self.lines.append(line)
        return self.lines

    def no_line_within(self, seconds):
        """Asserts that no line comes within `seconds`."""
        try:
            line = self._queue.get(timeout=seconds)
        except queue.Empty:
            return
        raise AssertionError(f"unexpected line: {line!r}")

    def stop(self, sig=signal.SIGTERM, limit_s=10):
        """Sends `sig`; returns (status, seconds to the end)."""
        start = time.monotonic()
        self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=limit_s)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"the run did not end within {limit_s} s of signal {sig}") from None
        return status, time.monotonic() - start

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")
