"""keyloom-sync stopped by SIGTERM or SIGINT against a real etcd: a one-shot apply finishes its
transaction in flight, says how much is in the store, releases its lock and exits with status 2; a
wait for the lock, a long heal and a reconnect backoff of -watch end within about a second. The
store is checked with python3-etcd3; runs are slowed or cut off by the pass-through proxy."""
import json
import re
import signal
import subprocess
import threading
import time

import pytest

from conftest import SYNC_BIN
from etcd_cluster import wait_until
from etcd_proxy import EtcdProxy
from test_sync_watch import bootstrap, lock_directory, runs, scope, start_watching  # noqa: F401 (fixtures)

TXN = "/etcdserverpb.KV/Txn"
RANGE = "/etcdserverpb.KV/Range"
# How long a stopped run may take to end: it should take well under a second; the margin is for a
# loaded machine.
STOP_LIMIT_S = 3
HOLDER = "host elsewhere, pid 4242, since 2026-01-01T00:00:00Z"


def keys_under(store, prefix, locks=False):
    """The keys under prefix with their values; the keys of apply locks only when `locks`."""
    return {m.key.decode(): v.decode() for v, m in store.get_prefix(prefix)
            if locks or ".keyloom-sync-lock/" not in m.key.decode()}


@pytest.fixture
def held_lock(store, scope):
    """The scope's apply lock held by another run, through a lease of this test; freed at the end."""
    lease = store.lease(60)
    store.put(lock_directory(scope) + "1", HOLDER, lease=lease)
    yield lease
    lease.revoke()


@pytest.fixture
def slowed():
    """Proxies in front of the store that hold back each transaction's answer 0.3 s while `slow` is
    set (the lock's transaction of the first apply is never held back)."""
    proxies = []

    def start(endpoint, slow):
        def after(method, number, context):
            if method == TXN and number >= 1 and slow():
                time.sleep(0.3)
        proxies.append(EtcdProxy(endpoint, after=after))
        return proxies[-1]
    yield start
    for proxy in proxies:
        proxy.stop()


def start_sync(tmp_path, endpoint, scope, values, *args):
    """Starts a one-shot keyloom-sync on a file of values without waiting for it; its output goes to
    files, so that a long plan never waits for a reader."""
    (tmp_path / "boot.yml").write_text(bootstrap(scope, values))
    with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
        proc = subprocess.Popen([SYNC_BIN, "-etcd", endpoint, "-file", "boot.yml", "-prefix", scope[1], *args],
                                cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    proc.output = (tmp_path / "out", tmp_path / "err")
    return proc


def stop(proc, sig):
    """Sends sig; returns (status, seconds to the end, stdout, stderr)."""
    start = time.monotonic()
    proc.send_signal(sig)
    proc.wait(timeout=60)
    return proc.returncode, time.monotonic() - start, proc.output[0].read_text(), proc.output[1].read_text()


@pytest.mark.parametrize("sig, name", [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")])
def test_a_stopped_apply_reports_what_is_in_the_store(tmp_path, endpoint, store, scope, slowed, sig, name):
    proxy = slowed(endpoint, lambda: True)
    values = {f"k{i}": str(i) for i in range(1500)}
    proc = start_sync(tmp_path, proxy.endpoint, scope, values)
    wait_until(lambda: len(keys_under(store, scope[1])) > 0, 30, "the first transaction")
    status, seconds, out, err = stop(proc, sig)
    written = keys_under(store, scope[1])
    assert keys_under(store, lock_directory(scope), locks=True) == {}  # released, not left to expire
    assert status == 2 and seconds < STOP_LIMIT_S, (status, seconds, err)
    lines = err.splitlines()
    assert lines[0] == f"panic: stopped by {name} after the transaction in flight; the lock is released", err
    match = re.fullmatch(r"(\d+) of 1500 changes are in the store as planned \((\d+) transactions? applied\); "
                         r"each transaction is all or nothing", lines[1])
    assert match and 0 < int(match[1]) < 1500 and int(match[1]) == len(written), (lines, len(written))
    assert re.fullmatch(rf"stopped by a signal after {match[1]} changes in {match[2]} transactions?", out.splitlines()[-1])


def test_a_stopped_json_apply_writes_one_document(tmp_path, endpoint, store, scope, slowed):
    proxy = slowed(endpoint, lambda: True)
    proc = start_sync(tmp_path, proxy.endpoint, scope, {f"k{i}": str(i) for i in range(1500)}, "-json")
    wait_until(lambda: len(keys_under(store, scope[1])) > 0, 30, "the first transaction")
    status, _, out, err = stop(proc, signal.SIGTERM)
    document = json.loads(out)  # one document, nothing after it
    assert status == 2 and document["outcome"] == "stopped" and document["in_sync"] is False, (status, out, err)
    assert document["applied"]["changes"] == len(keys_under(store, scope[1])), document["applied"]
    assert err.startswith("panic: stopped by SIGTERM after the transaction in flight; the lock is released\n"), err


# With -json the stop leaves one document too, outcome "stopped", its error the panic line's text.
@pytest.mark.parametrize("args", [(), ("-json",)], ids=["lines", "json"])
def test_a_stop_while_waiting_for_the_lock(tmp_path, endpoint, store, scope, held_lock, args):
    proc = start_sync(tmp_path, endpoint, scope, {"a": "1"}, "-lock-timeout", "30s", *args)
    wait_until(lambda: len(keys_under(store, lock_directory(scope), locks=True)) == 2, 30, "the run's lock key")
    time.sleep(0.2)  # it waits behind the held key now
    status, seconds, out, err = stop(proc, signal.SIGTERM)
    assert status == 2 and seconds < STOP_LIMIT_S, (status, seconds, err)
    assert err.splitlines()[-1] == "panic: stopped by SIGTERM while waiting for the lock; nothing was written", err
    if args:
        assert json.loads(out) == {"format_version": 1, "outcome": "stopped", "in_sync": False,
                                   "error": "stopped by SIGTERM while waiting for the lock; nothing was written"}
    else:
        assert out == ""
    assert keys_under(store, lock_directory(scope), locks=True) == {lock_directory(scope) + "1": HOLDER}  # its own key is gone


def test_watch_stops_while_a_heal_waits_for_the_lock(runs, tmp_path, endpoint, store, scope):
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1"}, "-lock-timeout", "30s")
    lease = store.lease(60)
    try:
        store.put(lock_directory(scope) + "1", HOLDER, lease=lease)
        store.put(scope[1] + "a", "drift")
        run.wait_for("drift")
        wait_until(lambda: "waiting for the lock" in run.stderr(), 30, "the heal to wait for the lock")
        status, seconds = run.stop()
        assert status == 0 and seconds < STOP_LIMIT_S, (status, seconds, run.stderr())
        assert run.wait_for("stopped by SIGTERM")
        assert store.get(scope[1] + "a")[0] == b"drift"
    finally:
        lease.revoke()


def test_watch_stops_between_the_transactions_of_a_long_heal(runs, tmp_path, endpoint, store, scope, slowed):
    slow = []
    proxy = slowed(endpoint, lambda: slow)
    values = {f"k{i}": str(i) for i in range(1500)}
    run = start_watching(runs, tmp_path, proxy.endpoint, scope, values)
    slow.append(True)
    store.delete_prefix(scope[1])
    run.wait_for(f'+ {scope[1]}k1499 = "1499"')
    wait_until(lambda: len(keys_under(store, scope[1])) > 0, 30, "the heal's first transaction")
    status, seconds = run.stop()
    assert status == 0 and seconds < STOP_LIMIT_S, (status, seconds, run.stderr())
    assert run.wait_for("stopped by SIGTERM")
    assert len(keys_under(store, scope[1])) < 1500


def test_watch_stops_in_a_reconnect_backoff(runs, tmp_path, endpoint, scope):
    proxy = EtcdProxy(endpoint)
    run = start_watching(runs, tmp_path, proxy.endpoint, scope, {"a": "1"})
    proxy.go_away()
    run.wait_for("lost the store: ")
    time.sleep(2)  # several attempts to reconnect fail meanwhile
    status, seconds = run.stop()
    assert status == 0 and seconds < STOP_LIMIT_S, (status, seconds, run.stderr())
    assert run.wait_for("stopped by SIGTERM")


# A run that writes nothing (-dry-run, and -out, which only plans) keeps the signals' default
# action: it ends at once, even while its read of the store waits.
@pytest.mark.parametrize("args", [("-dry-run",), ("-out", "plan.json")], ids=["dry-run", "out"])
def test_a_run_that_writes_nothing_ends_at_a_stop_at_once(tmp_path, endpoint, scope, args):
    reading = threading.Event()

    def before(method, number):
        if method == RANGE:
            reading.set()
            time.sleep(20)
    proxy = EtcdProxy(endpoint, before=before)
    try:
        proc = start_sync(tmp_path, proxy.endpoint, scope, {"a": "1"}, "-timeout", "60s", *args)
        assert reading.wait(30), "the run never read the store"
        status, seconds, _, err = stop(proc, signal.SIGTERM)
        assert status == -signal.SIGTERM and seconds < STOP_LIMIT_S, (status, seconds, err)
    finally:
        proxy.stop()
