"""Runs against real etcd clusters whose members are stopped, killed and restarted around and during a run.

Whatever happens to the store, a run must never lose or invent a key, never end with status 0 after a
failure and never hang: it either completes, or stops with the failure report and status 2. Each test
starts its own etcd processes on free loopback ports (no KEYLOOM_TEST_ETCD needed) and checks the store
with an independent client.
"""
import os
import signal
import subprocess
import tempfile
import threading
import time
import uuid

import etcd3
import pytest

from conftest import BIN, SYNC_BIN, run_keyloom
from etcd_cluster import Cluster, wait_until
from watch_run import WatchRun

# Keys in the bootstrap files that a member is killed in the middle of.
MANY_KEYS = 3000
# Progress lines to wait for before the fault, so that it strikes in the middle of the run.
LINES_BEFORE_FAULT = 300
# Bound on a whole run that must not hang; generous, for sanitizer builds on a loaded machine.
RUN_LIMIT_S = 240
# Spare time beyond -timeout that a run which fails at its first request may take.
FAIL_SLACK_S = 10


# ---------------------------------------------------------------------------------------------------
# Bootstrap files and what they write.

def bootstrap(count, values=""):
    """A bootstrap file writing `count` keys under a top-level name of its own.

    Returns (name, text, pairs): pairs are the (key, value) pairs in walk order. The file is laid out
    exactly as an export of its keys writes them (sorted keys, two-blank indents, plain values), so an
    export of the name's prefix must give back the same bytes.
    """
    name = "c" + uuid.uuid4().hex[:12]
    lines = [f"{name}:\n"]
    pairs = []
    group = None
    for i in range(count):
        if i // 100 != group:
            group = i // 100
            lines.append(f"  g{group:03d}:\n")
        key, value = f"k{i:05d}", f"v{i:05d}-{name}{values}"
        lines.append(f"    {key}: {value}\n")
        pairs.append((f"/{name}/g{group:03d}/{key}", value))
    return name, "".join(lines), pairs


def write_file(directory, text):
    path = os.path.join(directory, "boot-" + uuid.uuid4().hex[:8] + ".yml")
    with open(path, "w") as f:
        f.write(text)
    return path


def stored_under(client, name):
    """Every key under /name/ with its value, read by the independent client.

    Right after a member died the cluster may be electing a leader and refuse reads for a moment:
    the read is repeated until it is answered.
    """
    end = time.monotonic() + 60
    while True:
        try:
            return {meta.key.decode(): value.decode() for value, meta in client.get_prefix(f"/{name}/")}
        except (etcd3.exceptions.ConnectionFailedError, etcd3.exceptions.ConnectionTimeoutError):
            if time.monotonic() > end:
                raise
            time.sleep(0.2)


def progress_keys(stdout):
    """The keys named by the progress lines, checking each line's form."""
    keys = []
    for line in stdout.decode().split("\n")[:-1]:
        assert line.startswith("insert key  "), repr(line)
        keys.append(line[len("insert key  "):])
    assert stdout == b"" or stdout.endswith(b"\n"), "the last progress line is cut short"
    return keys


def failure_report(stderr):
    """The failure report's first line: stderr without the store client's JSON diagnostic lines."""
    lines = [l for l in stderr.decode("utf-8", "replace").splitlines() if not l.startswith("{")]
    return lines[0] if lines else ""


def check_outcome(status, stdout, stderr, stored, pairs):
    """The no-loss invariant after a run that a fault may have stopped.

    The run completed (status 0, every key announced and stored) or stopped with a failure report
    and status 2. Either way the progress lines name the file's keys in order; every key announced
    before the last line holds its value; the last announced key holds its value or is absent (its
    put may have failed); no key after it was written; nothing else appeared under the name.
    """
    assert status in (0, 2), (status, stderr[-2000:])
    announced = progress_keys(stdout)
    assert announced == [k for k, _ in pairs[:len(announced)]], "progress lines out of file order"
    if status == 0:
        assert len(announced) == len(pairs)
        assert "panic:" not in stderr.decode("utf-8", "replace")
        assert stored == dict(pairs)
        return
    assert failure_report(stderr).startswith("panic: "), stderr[-2000:]
    assert announced, "the run failed before its first put"
    expected = dict(pairs)
    for key in announced[:-1]:
        assert stored.get(key) == expected[key], f"{key} was announced and put, but is not stored"
    last = announced[-1]
    assert stored.get(last) in (None, expected[last])
    written_after = [k for k, _ in pairs[len(announced):] if k in stored]
    assert not written_after, f"keys after the last progress line were written: {written_after[:5]}"
    assert set(stored) <= set(announced), "keys appeared that the file does not hold"


def check_outcome_then_rerun(client, endpoints, path, name, pairs, status, stdout, stderr):
    """check_outcome for a run that a fault may have stopped, then a second run of the same file
    (the fault may still be there): it completes and the store holds every key."""
    check_outcome(status, stdout, stderr, stored_under(client, name), pairs)
    r = provision(endpoints, path, "-timeout", "5s")
    assert r.status == 0, r.err[-2000:]
    assert stored_under(client, name) == dict(pairs)


# ---------------------------------------------------------------------------------------------------
# A run that something happens to while it goes on.

_live_runs = []


@pytest.fixture(autouse=True)
def end_live_runs():
    """Kills a background run that a failed test left behind."""
    yield
    while _live_runs:
        proc = _live_runs.pop().proc
        if proc.poll() is None:
            proc.kill()
            proc.wait()


class LiveRun:
    """keyloom (or another of its programs) started in the background, its output lines read as they come."""

    def __init__(self, *args, binary=BIN):
        binary = os.path.abspath(binary)
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.stderr_file)
        self.lines = 0
        self.stdout = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        _live_runs.append(self)

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.stdout += line
                self.lines += 1

    def wait_for_lines(self, count, stop_if_ended=False):
        """Waits until `count` progress lines are out. If the run ends before that, fails, or
        returns False when stop_if_ended."""
        ended = []

        def ready():
            if self.lines >= count:
                return True
            if self.proc.poll() is not None:
                self._reader.join(timeout=30)
                if self.lines >= count:
                    return True
                assert stop_if_ended, \
                    f"the run ended (status {self.proc.returncode}) after {self.lines} lines, before the fault"
                ended.append(True)
                return True
            return False
        wait_until(ready, RUN_LIMIT_S, f"{count} progress lines", interval_s=0.02)
        return not ended

    def finish(self, limit_s=RUN_LIMIT_S):
        """Waits for the end of the run: (status, stdout, stderr). A run past the limit is killed."""
        try:
            self.proc.wait(timeout=limit_s)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"the run did not end within {limit_s} s")
        self._reader.join(timeout=30)
        self.stderr_file.seek(0)
        return self.proc.returncode, bytes(self.stdout), self.stderr_file.read()


def provision(endpoints, path, *args, limit_s=RUN_LIMIT_S):
    return run_keyloom("-etcd", endpoints, "-file", path, *args, timeout=limit_s)


def export(endpoints, path, name, *args, limit_s=RUN_LIMIT_S):
    return run_keyloom("-etcd", endpoints, "-import", "-file", path, "-prefix", f"/{name}/", *args,
                       timeout=limit_s)


# ---------------------------------------------------------------------------------------------------
# Three members.

@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    c = Cluster(str(tmp_path_factory.mktemp("cluster3")), 3)
    try:
        c.start()
        yield c
    finally:
        c.stop()


@pytest.fixture
def trio(cluster):
    """The three-member cluster with every member up, before and after the test."""
    cluster.restore()
    yield cluster
    cluster.restore()


def test_all_members_up_provision_and_export(trio, tmp_path):
    name, text, pairs = bootstrap(250)
    r = provision(trio.endpoints, write_file(tmp_path, text))
    assert (r.status, r.stderr) == (0, b""), r.err
    assert progress_keys(r.stdout) == [k for k, _ in pairs]
    # Each member, asked on its own, answers with every key.
    for m in trio.members:
        with m.client() as client:
            wait_until(lambda: stored_under(client, name) == dict(pairs), 30, f"{m.name} to hold the keys")
    out = str(tmp_path / "out.yml")
    r = export(trio.endpoints, out, name)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b""), r.err
    assert open(out).read() == text


@pytest.mark.parametrize("down", [0, 1, 2], ids=["first-endpoint-down", "middle-down", "last-down"])
def test_one_member_down_before_the_run(trio, tmp_path, down):
    trio.members[down].stop()
    name, text, pairs = bootstrap(250)
    r = provision(trio.endpoints, write_file(tmp_path, text))
    assert r.status == 0, r.err
    assert progress_keys(r.stdout) == [k for k, _ in pairs]
    with trio.client() as client:
        assert stored_under(client, name) == dict(pairs)
    out = str(tmp_path / "out.yml")
    r = export(trio.endpoints, out, name)
    assert (r.status, r.stdout) == (0, b""), r.err
    assert open(out).read() == text


@pytest.mark.parametrize("victim, sig", [("leader", signal.SIGKILL), ("follower", signal.SIGKILL),
                                         ("leader", signal.SIGTERM)],
                         ids=["leader-killed", "follower-killed", "leader-stopped"])
def test_member_lost_during_provisioning(trio, tmp_path, victim, sig):
    name, text, pairs = bootstrap(MANY_KEYS)
    path = write_file(tmp_path, text)
    leader = trio.leader()
    target = leader if victim == "leader" else next(m for m in trio.members if m is not leader)

    run = LiveRun("-etcd", trio.endpoints, "-file", path, "-timeout", "5s")
    run.wait_for_lines(LINES_BEFORE_FAULT)
    target.kill(sig)
    status, stdout, stderr = run.finish()

    with trio.client() as client:  # a member still up: two of three keep the quorum
        check_outcome_then_rerun(client, trio.endpoints, path, name, pairs, status, stdout, stderr)


def test_rolling_restart_during_provisioning(trio, tmp_path):
    """Each member in turn stopped cleanly and started again while one run goes on, as an operator
    upgrading the cluster would do."""
    name, text, pairs = bootstrap(MANY_KEYS)
    path = write_file(tmp_path, text)
    run = LiveRun("-etcd", trio.endpoints, "-file", path, "-timeout", "5s")
    for m in trio.members:
        if not run.wait_for_lines(run.lines + LINES_BEFORE_FAULT // 2, stop_if_ended=True):
            break  # the run has already stopped
        m.stop()
        trio.start()
    status, stdout, stderr = run.finish()

    with trio.client() as client:
        check_outcome_then_rerun(client, trio.endpoints, path, name, pairs, status, stdout, stderr)


def test_member_frozen_during_provisioning(trio, tmp_path):
    """A member that stops answering but keeps its connections open: the put sent to it waits for
    its deadline and the run stops there, instead of hanging."""
    name, text, pairs = bootstrap(MANY_KEYS)
    path = write_file(tmp_path, text)
    target = next(m for m in trio.members if m is not trio.leader())

    run = LiveRun("-etcd", trio.endpoints, "-file", path, "-timeout", "2s")
    run.wait_for_lines(LINES_BEFORE_FAULT)
    target.freeze()
    frozen_at = time.monotonic()
    status, stdout, stderr = run.finish()
    # Requests go to every endpoint in turn, so one of the next few puts meets the frozen member.
    assert status == 2, stderr[-2000:]
    assert time.monotonic() - frozen_at < 2 + FAIL_SLACK_S
    assert failure_report(stderr) == "panic: context deadline exceeded"

    target.thaw()
    with trio.client() as client:
        check_outcome_then_rerun(client, trio.endpoints, path, name, pairs, status, stdout, stderr)


@pytest.fixture(scope="module")
def export_data(cluster, tmp_path_factory):
    """A few megabytes of keys under a name of their own, and their export with every member up."""
    cluster.restore()
    name, text, pairs = bootstrap(20000, values="-" + "x" * 150)
    with cluster.client() as client:
        for start in range(0, len(pairs), 100):
            client.transaction(compare=[], success=[client.transactions.put(k, v)
                                                     for k, v in pairs[start:start + 100]], failure=[])
    out = str(tmp_path_factory.mktemp("export") / "baseline.yml")
    r = export(cluster.endpoints, out, name)
    assert r.status == 0, r.err
    assert open(out).read() == text
    return name, text


# keyloom-sync applies a large plan in transactions of 128 writes while a member is killed: every
# transaction is all or nothing, so the keys written are exactly the first ones of the file, a
# whole number of transactions; a rerun makes the store match the file.
@pytest.mark.parametrize("victim", [0, 2])
def test_member_killed_during_sync(trio, tmp_path, victim):
    name, text, pairs = bootstrap(30000)
    path = write_file(tmp_path, text)
    run = LiveRun("-etcd", trio.endpoints, "-file", path, "-timeout", "5s", binary=SYNC_BIN)
    run.wait_for_lines(len(pairs) + 1)  # the plan and its summary: the transactions begin
    time.sleep(0.2)
    trio.members[victim].kill(signal.SIGKILL)
    status, _, stderr = run.finish()
    assert status in (0, 2), stderr[-2000:]
    stored = stored_under(trio.client(), name)
    written = len(stored)
    assert stored == dict(pairs[:written]), "a transaction was written in part, or out of order"
    assert written == len(pairs) if status == 0 else written % 128 == 0, (status, written, stderr[-2000:])
    r = run_keyloom("-etcd", trio.endpoints, "-file", path, "-timeout", "5s", binary=SYNC_BIN, timeout=RUN_LIMIT_S)
    assert r.status == 0, r.err[-2000:]
    assert stored_under(trio.client(), name) == dict(pairs)
    r = run_keyloom("-etcd", trio.endpoints, "-file", path, "-dry-run", binary=SYNC_BIN, timeout=RUN_LIMIT_S)
    assert (r.status, r.stdout.decode().splitlines()[-1]) == (0, "in sync")


# The export takes a few tenths of a second: the kill strikes before, during and after the range.
@pytest.mark.parametrize("delay", [0.0, 0.03, 0.1])
@pytest.mark.parametrize("victim", [0, 1, 2])
def test_member_killed_during_export(trio, export_data, tmp_path, victim, delay):
    name, text = export_data
    out = tmp_path / "out.yml"
    run = LiveRun("-etcd", trio.endpoints, "-import", "-file", str(out), "-prefix", f"/{name}/", "-timeout", "5s")
    time.sleep(delay)
    trio.members[victim].kill(signal.SIGKILL)
    status, stdout, stderr = run.finish()
    assert stdout == b""
    if status == 0:
        assert out.read_text() == text, "an export that succeeded wrote a wrong or partial file"
    else:
        assert status == 2, stderr[-2000:]
        assert failure_report(stderr).startswith("panic: "), stderr[-2000:]
        assert out.read_bytes() == b""  # the range failed, so nothing was written


@pytest.mark.parametrize("job", ["provision", "export"])
@pytest.mark.parametrize("survivor", [0, 2], ids=["first-endpoint-up", "last-endpoint-up"])
def test_quorum_lost_fails_within_the_deadline(trio, tmp_path, survivor, job):
    for i, m in enumerate(trio.members):
        if i != survivor:
            m.kill(signal.SIGKILL)
    name, text, pairs = bootstrap(50)
    path = write_file(tmp_path, text)
    if job == "provision":
        r = provision(trio.endpoints, path, "-timeout", "2s", limit_s=2 + FAIL_SLACK_S + 30)
    else:
        r = export(trio.endpoints, path, name, "-timeout", "2s", limit_s=2 + FAIL_SLACK_S + 30)
    assert r.status == 2, r.err[-2000:]
    assert failure_report(r.stderr).startswith("panic: "), r.err[-2000:]
    assert r.seconds < 2 + FAIL_SLACK_S, f"the run took {r.seconds:.1f} s"
    if job == "export":
        # The export was to replace the bootstrap file: a failed one leaves it as it was.
        assert (r.stdout, open(path, "rb").read()) == (b"", text.encode())
        return
    # The first put may still be committed once the quorum is back; nothing after it may be.
    assert progress_keys(r.stdout) == [pairs[0][0]]
    trio.restore()
    with trio.client() as client:
        check_outcome(r.status, r.stdout, r.stderr, stored_under(client, name), pairs)


# ---------------------------------------------------------------------------------------------------
# A single store.

@pytest.mark.parametrize("restart", ["at-once", "after-the-run"])
def test_single_store_killed_and_restarted(single, tmp_path, restart):
    name, text, pairs = bootstrap(MANY_KEYS)
    path = write_file(tmp_path, text)
    member = single.members[0]
    # Restarted at once, the store is back within the run's deadline and the run may go on.
    timeout = "20s" if restart == "at-once" else "2s"

    run = LiveRun("-etcd", single.endpoints, "-file", path, "-timeout", timeout)
    run.wait_for_lines(LINES_BEFORE_FAULT)
    member.kill(signal.SIGKILL)
    killed_at = time.monotonic()
    if restart == "at-once":
        single.start()
        status, stdout, stderr = run.finish()
    else:
        status, stdout, stderr = run.finish()
        # Nothing is left to answer: the run stops when its put's deadline passes.
        assert status == 2, stderr[-2000:]
        assert time.monotonic() - killed_at < 2 + FAIL_SLACK_S
        single.start()

    with member.client() as client:
        check_outcome_then_rerun(client, single.endpoints, path, name, pairs, status, stdout, stderr)


def test_store_started_after_the_run_began(tmp_path):
    """The client does not wait for the store when it is set up: the first put waits for a
    connection, and a store that comes up within the put's deadline is used."""
    c = Cluster(str(tmp_path / "late"), 1)
    name, text, pairs = bootstrap(200)
    path = write_file(tmp_path, text)
    try:
        run = LiveRun("-etcd", c.endpoints, "-file", path, "-timeout", "30s")
        run.wait_for_lines(1)  # the first progress line comes before its put
        time.sleep(1)
        c.start()
        status, stdout, stderr = run.finish()
        assert status == 0, stderr[-2000:]
        with c.client() as client:
            check_outcome(status, stdout, stderr, stored_under(client, name), pairs)
    finally:
        c.stop()


# keyloom-sync -watch through the loss of the leader: the watch goes on, or is set up again on
# another member, and a key changed after the election is healed; the process never ends on its own.
def test_sync_watch_outlives_the_leader(trio, tmp_path):
    path = write_file(tmp_path, "watched:\n  a: '1'\n")
    run = WatchRun(SYNC_BIN, "-watch", "-etcd", trio.endpoints, "-file", path, "-timeout", "5s")
    try:
        run.wait_for(" watching ")
        leader = trio.leader()
        leader.kill(signal.SIGKILL)
        survivor = next(m for m in trio.members if m.running)
        wait_until(lambda: trio.leader() is not None, RUN_LIMIT_S, "a new leader")
        with survivor.client() as client:
            client.put("/watched/a", "changed after the election")
            run.wait_for("healed 1 change", limit_s=60)
            wait_until(lambda: client.get("/watched/a")[0] == b"1", 10, "the heal")
        assert run.proc.poll() is None
        status, _ = run.stop()
        assert status == 0, run.stderr()
    finally:
        run.kill()


# Two keyloom-sync -watch runs on one scope through the loss of the leader: one stays or becomes
# active, the other standby, and drift after the election is healed by one of them alone.
def test_two_watchers_keep_one_active_through_the_loss_of_the_leader(trio, tmp_path):
    path = write_file(tmp_path, "replicated:\n  a: '1'\n")
    runs = [WatchRun(SYNC_BIN, "-watch", "-etcd", trio.endpoints, "-file", path, "-timeout", "5s")]
    try:
        runs[0].wait_for(" watching ")
        runs.append(WatchRun(SYNC_BIN, "-watch", "-etcd", trio.endpoints, "-file", path, "-timeout", "5s"))
        runs[1].wait_for(" standby: ")
        trio.leader().kill(signal.SIGKILL)
        survivor = next(m for m in trio.members if m.running)
        wait_until(lambda: trio.leader() is not None, RUN_LIMIT_S, "a new leader")
        time.sleep(11)  # past the watchers' lease: a watcher that lost its place has said so
        with survivor.client() as client:
            client.put("/replicated/a", "changed after the election")
            wait_until(lambda: client.get("/replicated/a")[0] == b"1", 60, "the heal")
        time.sleep(1)
        healers = [run for run in runs if any("healed 1 change" in line for line in run.all_lines())]
        assert len(healers) == 1, [run.lines for run in runs]
        for run in runs:
            assert run.proc.poll() is None
            assert run.stop()[0] == 0, run.stderr()
    finally:
        for run in runs:
            run.kill()

