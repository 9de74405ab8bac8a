"""keyloom-sync's saved plans (-out, -plan) and its apply lock, against a real etcd: a saved plan is
applied exactly or not at all, and applies on one scope run one at a time. The store is checked with
python3-etcd3; concurrent runs are held at a chosen request by the pass-through proxy."""
import os
import re
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import SYNC_BIN, store_contents
from etcd_cluster import wait_until
from test_sync import LOCK_TXNS, proxy_to, run_sync, users_member  # noqa: F401 (fixtures)

TXN = "/etcdserverpb.KV/Txn"
LOCK_DIR = "/svc/.keyloom-sync-lock/"
HOLDER = re.compile(r"host (\S+), pid (\d+), since (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")


def file_of(values, n):
    """A bootstrap file of n keys under /svc/, each valued values + its number."""
    return "svc:\n" + "".join(f"  k{i:05d}: {values}{i}\n" for i in range(n))


def wanted(values, n):
    return {f"/svc/k{i:05d}": f"{values}{i}" for i in range(n)}


def start_sync(tmp_path, endpoint, name, text, *args):
    """Starts keyloom-sync on its own file without waiting for it; its output goes to files beside
    it, so that a long plan never waits for a reader."""
    (tmp_path / name).write_text(text)
    with open(tmp_path / f"{name}.out", "wb") as out, open(tmp_path / f"{name}.err", "wb") as err:
        proc = subprocess.Popen([SYNC_BIN, "-etcd", endpoint, "-file", name, *args], cwd=tmp_path,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    proc.output = (tmp_path / f"{name}.out", tmp_path / f"{name}.err")
    return proc


def finish(proc, timeout=60):
    proc.wait(timeout=timeout)
    return proc.returncode, proc.output[0].read_text(), proc.output[1].read_text()


def lock_keys(store):
    return {k: v for k, v in store_contents(store).items() if ".keyloom-sync-lock" in k}


def holding_proxy(proxy_to, hold_at=LOCK_TXNS):
    """A proxy that holds the run's transaction number `hold_at` (the first of the plan's by default)
    until released: by then the run holds its lock. Returns (proxy, held event, release event)."""
    held, release = threading.Event(), threading.Event()

    def before(method, number):
        if method == TXN and number == hold_at:
            held.set()
            release.wait(30)
    return proxy_to(before), held, release


# ---------------------------------------------------------------------------------------------------
# Saved plans.

def test_saved_plan_is_applied_exactly_after_the_file_moved_on(keyloom_sync, tmp_path, endpoint, clean_store):
    clean_store.put("/svc/a", "old")
    clean_store.put("/svc/gone", "g")
    r = run_sync(keyloom_sync, tmp_path, endpoint, "svc:\n  a: reviewed\n  b: \"\\xff\"\n", "-prefix", "/svc",
                 "-prune", "-dry-run", "-out", "plan.json")
    assert (r.status, r.err) == (1, "")
    reviewed = r.stdout.decode()
    assert stat.S_IMODE(os.stat(tmp_path / "plan.json").st_mode) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["boot.yml", "plan.json"]  # no temporary file left
    # The file moves on; the saved plan still writes what was reviewed, and nothing of the file.
    (tmp_path / "boot.yml").write_text("svc:\n  a: newer\n  c: 3\n")
    r = keyloom_sync("-etcd", endpoint, "-plan", "plan.json", "-dry-run", cwd=tmp_path)
    assert (r.status, r.err) == (1, "")
    assert r.stdout.decode().startswith(reviewed)
    assert r.stdout.decode().splitlines()[-1].startswith("the plan still applies at revision ")
    r = keyloom_sync("-etcd", endpoint, "-plan", "plan.json", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert r.stdout.decode() == reviewed + "applied 3 changes in 1 transaction\n"
    assert store_contents(clean_store, raw=True) == {b"/svc/a": b"reviewed", b"/svc/b": "\xff".encode()}
    # Applied, its keys have moved, and the store holds its result: applied again, it writes nothing.
    r = keyloom_sync("-etcd", endpoint, "-plan", "plan.json", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert r.stdout.decode().splitlines()[-1].startswith("already applied: ")


# -out saves the plan and changes nothing, with or without -dry-run: the status is a dry run's.
@pytest.mark.parametrize("args", [["-out", "plan.json"], ["-dry-run", "-out", "plan.json"],
                                  ["-out", "plan.json", "-json"]])
def test_out_saves_the_plan_and_changes_nothing(keyloom_sync, tmp_path, endpoint, clean_store, args):
    clean_store.put("/svc/gone", "g")
    r = run_sync(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n", "-prefix", "/svc", "-prune", *args)
    assert (r.status, r.err) == (1, "")
    assert "applied" not in r.stdout.decode()
    assert store_contents(clean_store) == {"/svc/gone": "g"}
    r = keyloom_sync("-etcd", endpoint, "-plan", "plan.json", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert store_contents(clean_store) == {"/svc/a": "1"}


def test_empty_plan(keyloom_sync, tmp_path, endpoint, clean_store):
    clean_store.put("/svc/a", "1")
    r = run_sync(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n", "-out", "empty.json")
    assert r.status == 0
    for args in (["-dry-run"], []):
        r = keyloom_sync("-etcd", endpoint, "-plan", "empty.json", *args, cwd=tmp_path)
        assert (r.status, r.stdout.decode()) == (0, "in sync\n")


# Each case: what another client does after the plan was saved, and how the refusal names it.
@pytest.mark.parametrize("act, moved", [
    (lambda s: s.put("/svc/a", "theirs"), ["/svc/a was changed"]),
    (lambda s: s.put("/svc/b", "theirs"), ["/svc/b was created"]),
    (lambda s: s.delete("/svc/gone"), ["/svc/gone was deleted"]),
    (lambda s: (s.put("/svc/a", "x"), s.delete("/svc/gone")), ["/svc/a was changed", "/svc/gone was deleted"]),
])
def test_stale_plan_is_refused_whole(keyloom_sync, tmp_path, endpoint, clean_store, act, moved):
    clean_store.put("/svc/a", "old")
    clean_store.put("/svc/gone", "g")
    clean_store.put("/svc/same", "s")
    r = run_sync(keyloom_sync, tmp_path, endpoint, "svc:\n  a: new\n  b: 2\n  same: s\n", "-prefix", "/svc",
                 "-prune", "-dry-run", "-out", "plan.json")
    assert r.status == 1
    act(clean_store)
    before = store_contents(clean_store, raw=True)
    for args in (["-dry-run"], []):
        r = keyloom_sync("-etcd", endpoint, "-plan", "plan.json", *args, cwd=tmp_path)
        assert r.status == 2
        report = r.panic_lines()[0]
        assert re.fullmatch(r"panic: the saved plan is stale: \d+ keys? moved since it was read at revision \d+ "
                            r"\((.*)\); nothing was written\n", report), report
        assert re.search(r"\((.*)\)", report).group(1) == ", ".join(moved)
        assert store_contents(clean_store, raw=True) == before
    assert lock_keys(clean_store) == {}


def sealed_plan(keyloom_sync, tmp_path, endpoint):
    r = run_sync(keyloom_sync, tmp_path, endpoint, "svc:\n  a: secret-1\n  b: 2\n", "-dry-run", "-out", "plan.json")
    assert r.status == 1
    return (tmp_path / "plan.json").read_bytes()


# Each case: how the file is changed, and the report.
@pytest.mark.parametrize("change, report", [
    (lambda b: b.replace(b"secret-1", b"secret-2"), "does not match its checksum: it was damaged or cut"),
    (lambda b: b.replace(b'"kind":"add"', b'"kind":"delete"', 1), "does not match its checksum: it was damaged or cut"),
    (lambda b: b[:len(b) // 2], "has no checksum at its end: it is not a keyloom-sync plan, or it was cut"),
    (lambda b: b[:-1], "has no checksum at its end: it is not a keyloom-sync plan, or it was cut"),
    (lambda b: b"", "has no checksum at its end: it is not a keyloom-sync plan, or it was cut"),
])
def test_altered_and_cut_plan_files_are_refused(keyloom_sync, tmp_path, endpoint, clean_store, change, report):
    (tmp_path / "plan.json").write_bytes(change(sealed_plan(keyloom_sync, tmp_path, endpoint)))
    for args in (["-dry-run"], []):
        r = keyloom_sync("-etcd", endpoint, "-plan", "plan.json", *args, cwd=tmp_path)
        assert (r.status, r.stdout, r.err) == (2, b"", f"panic: plan plan.json {report}\n")
    assert store_contents(clean_store) == {}


@pytest.mark.parametrize("args, message", [
    (["-plan", "p.json", "-file", "boot.yml"], "flag -file cannot be used with -plan: the saved plan holds what to write"),
    (["-plan", "p.json", "-prefix", "/svc"], "flag -prefix cannot be used with -plan: the saved plan holds what to write"),
    (["-plan", "p.json", "-out", "q.json"], "flag -out cannot be used with -plan: the saved plan holds what to write"),
    (["-watch", "-file", "boot.yml", "-out", "q.json"],
     "flag -out cannot be used with -watch: -out saves one plan and changes nothing"),
    (["-lock-timeout", "soon"], 'invalid value "soon" for flag -lock-timeout: parse error'),
])
def test_option_errors_of_plans_and_locks(keyloom_sync, tmp_path, args, message):
    r = keyloom_sync(*args, cwd=tmp_path)
    assert (r.status, r.stdout) == (2, b"")
    assert r.err.startswith(message + "\nUsage of ")


def test_plan_that_cannot_be_written_fails_before_any_write(keyloom_sync, tmp_path, endpoint, clean_store):
    r = run_sync(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n", "-out", "missing/plan.json")
    assert r.status == 2
    assert r.panic_lines()[0] == "panic: write plan missing/plan.json: no such file or directory\n"
    assert store_contents(clean_store) == {}


# ---------------------------------------------------------------------------------------------------
# One apply at a time.

KEYS = 3000


def test_concurrent_applies_end_as_one_file_or_the_other(tmp_path, endpoint, clean_store):
    procs = [start_sync(tmp_path, endpoint, f"{v}.yml", file_of(v, KEYS), "-prefix", "/svc", "-prune")
             for v in ("a", "b")]
    results = [finish(p) for p in procs]
    assert [status for status, _, _ in results] == [0, 0], results
    stored = store_contents(clean_store)
    assert stored in (wanted("a", KEYS), wanted("b", KEYS))
    # Whichever ran second planned against what the first left, and said so.
    last = "a" if stored == wanted("a", KEYS) else "b"
    out = results["ab".index(last)][1].splitlines()
    assert out[-1] == f"applied {KEYS} changes in 24 transactions"
    assert out[-2] in (f"{KEYS} to add, 0 to change, 0 to delete, 0 unchanged",
                       f"0 to add, {KEYS} to change, 0 to delete, 0 unchanged")


def test_apply_that_waited_reports_the_holder_and_plans_after_it(tmp_path, endpoint, clean_store, proxy_to):
    proxy, held, release = holding_proxy(proxy_to)
    first = start_sync(tmp_path, proxy.endpoint, "a.yml", file_of("a", KEYS), "-prefix", "/svc")
    assert held.wait(30)
    second = start_sync(tmp_path, endpoint, "b.yml", file_of("b", KEYS), "-prefix", "/svc")
    time.sleep(0.5)
    assert second.poll() is None  # waiting for the lock
    release.set()
    status_a, _, err_a = finish(first)
    status_b, out_b, err_b = finish(second)
    assert (status_a, err_a, status_b) == (0, "", 0)
    lines = err_b.splitlines()
    assert len(lines) == 2, lines
    m = re.fullmatch(r"waiting for the lock /svc/\.keyloom-sync-lock/, held by (.*), up to 30s", lines[0])
    host, pid, _ = HOLDER.fullmatch(m.group(1)).groups()
    assert (host, int(pid)) == (socket.gethostname(), first.pid)
    assert re.fullmatch(r"took the lock after waiting [\d.]+m?s; the store is read now", lines[1]), lines[1]
    # Its plan was read after the first apply: every key changes from a's value to b's.
    assert out_b.splitlines()[0] == '~ /svc/k00000: "a0" → "b0"'
    assert out_b.splitlines()[-2] == f"0 to add, {KEYS} to change, 0 to delete, 0 unchanged"
    assert store_contents(clean_store) == wanted("b", KEYS)


def test_timeout_names_the_holder_and_writes_nothing(keyloom_sync, tmp_path, endpoint, clean_store, proxy_to):
    proxy, held, release = holding_proxy(proxy_to)
    first = start_sync(tmp_path, proxy.endpoint, "a.yml", file_of("a", 10), "-prefix", "/svc")
    assert held.wait(30)
    try:
        r = run_sync(keyloom_sync, tmp_path, endpoint, file_of("b", 10), "-prefix", "/svc", "-lock-timeout", "300ms")
        assert (r.status, r.stdout) == (2, b"")
        report = r.panic_lines()[-1]
        m = re.fullmatch(r"panic: the lock /svc/\.keyloom-sync-lock/ is held by (.*); gave up after waiting 300ms "
                         r"\(-lock-timeout\); nothing was written\n", report)
        assert m, report
        host, pid, _ = HOLDER.fullmatch(m.group(1)).groups()
        assert (host, int(pid)) == (socket.gethostname(), first.pid)
        assert store_contents(clean_store).keys() == lock_keys(clean_store).keys()  # nothing but the lock
        assert len(lock_keys(clean_store)) == 1  # the holder's; the waiter's key went with its lease
    finally:
        release.set()
    assert finish(first)[0] == 0


# Each case: the run that holds the lock and the one that comes while it does, each a file and its
# options ("plan" applies a plan saved with those options before the first run began). They may write
# the same keys under /svc/app, so both lock /svc, the top-level path, whatever their scopes.
APP_A, APP_B = "svc:\n  app:\n    a: 1\n", "svc:\n  app:\n    b: 2\n"


@pytest.mark.parametrize("first, second", [
    ((APP_A,), (APP_B, "-prefix", "/svc/app", "-prune")),
    ((APP_A, "-prefix", "/svc/app", "-prune"), (APP_B,)),
    ((APP_A, "-prefix", "/svc"), (APP_B, "-prefix", "/svc/app/", "-prune")),
    ((APP_A, "-prefix", "/svc/app/", "-prune"), (APP_B, "-prefix", "/svc/app")),
    ((APP_A, "-prefix", "/"), (APP_B, "-prefix", "/svc/app")),
    ((APP_A,), ("plan", "-prefix", "/svc/app", "-prune")),
    ((APP_A,), (APP_B, "-prefix", "/svc/app", "-prune", "-watch")),
    (("other:\n  x: 1\nsvc:\n  app:\n    a: 1\n", "-prefix", "/other"), (APP_B,)),
])
def test_runs_that_may_write_the_same_keys_exclude_each_other(keyloom_sync, tmp_path, endpoint, clean_store,
                                                               proxy_to, first, second):
    clean_store.put("/svc/app/old", "o")
    if second[0] == "plan":
        r = run_sync(keyloom_sync, tmp_path, endpoint, APP_B, *second[1:], "-dry-run", "-out", "plan.json")
        assert (r.status, r.err) == (1, "")
        second = ("-plan", "plan.json")
    else:
        (tmp_path / "b.yml").write_text(second[0])
        second = ("-file", "b.yml", *second[1:])
    before = store_contents(clean_store)
    proxy, held, release = holding_proxy(proxy_to)
    holder = start_sync(tmp_path, proxy.endpoint, "a.yml", *first)
    try:
        assert held.wait(30)
        r = keyloom_sync("-etcd", endpoint, *second, "-lock-timeout", "300ms", cwd=tmp_path)
        assert r.status == 2  # a saved plan is shown before its lock is taken
        assert re.fullmatch(r"panic: the lock /svc/\.keyloom-sync-lock/ is held by host .*; gave up after waiting "
                            r"300ms \(-lock-timeout\); nothing was written\n", r.panic_lines()[-1]), r.err
        stored = store_contents(clean_store)
        assert {k: v for k, v in stored.items() if k not in lock_keys(clean_store)} == before
    finally:
        release.set()
    assert finish(holder)[0] == 0


def test_runs_on_different_top_level_paths_do_not_wait(keyloom_sync, tmp_path, endpoint, clean_store, proxy_to):
    proxy, held, release = holding_proxy(proxy_to)
    holder = start_sync(tmp_path, proxy.endpoint, "a.yml", APP_A, "-prefix", "/svc/app")
    try:
        assert held.wait(30)
        r = run_sync(keyloom_sync, tmp_path, endpoint, "svcx:\n  app:\n    a: 1\n", "-prefix", "/svcx/app", "-prune",
                     "-lock-timeout", "0s")
        assert (r.status, r.err) == (0, "")
    finally:
        release.set()
    assert finish(holder)[0] == 0
    assert store_contents(clean_store) == {"/svc/app/a": "1", "/svcx/app/a": "1"}


def test_dry_runs_answer_while_an_apply_holds_the_lock(keyloom_sync, tmp_path, endpoint, clean_store, proxy_to):
    run_sync(keyloom_sync, tmp_path, endpoint, file_of("a", 5), "-dry-run", "-out", "plan.json")
    proxy, held, release = holding_proxy(proxy_to)
    first = start_sync(tmp_path, proxy.endpoint, "c.yml", "other: 1\n", "-prefix", "/svc")
    try:
        assert held.wait(30)
        r = run_sync(keyloom_sync, tmp_path, endpoint, file_of("a", 5), "-prefix", "/svc", "-prune", "-dry-run",
                     "-lock-timeout", "0s")
        assert (r.status, r.err) == (1, "")
        # The lock's keys are not the file's: never listed, never pruned.
        assert ".keyloom-sync-lock" not in r.stdout.decode()
        assert r.stdout.decode().splitlines()[-1] == "5 to add, 0 to change, 0 to delete, 0 unchanged"
        r = keyloom_sync("-etcd", endpoint, "-plan", "plan.json", "-dry-run", "-lock-timeout", "0s", cwd=tmp_path)
        assert (r.status, r.err) == (1, "")
    finally:
        release.set()
    assert finish(first)[0] == 0


def test_killed_apply_frees_the_lock_within_the_lease_time(tmp_path, endpoint, clean_store, proxy_to):
    victim = {}

    def before(method, number):
        if method == TXN and number == LOCK_TXNS + 2:  # two of the plan's transactions are written
            victim["proc"].send_signal(signal.SIGKILL)
            victim["proc"].wait()
    proxy = proxy_to(before)
    victim["proc"] = start_sync(tmp_path, proxy.endpoint, "a.yml", file_of("a", KEYS), "-prefix", "/svc")
    assert finish(victim["proc"])[0] == -signal.SIGKILL
    assert len(lock_keys(clean_store)) == 1  # the dead run's lock, until its lease expires
    start = time.monotonic()
    # The lease lives 5 s: the next apply waits for it, well within its own -lock-timeout.
    status, out, err = finish(start_sync(tmp_path, endpoint, "b.yml", file_of("b", KEYS), "-prefix", "/svc",
                                         "-lock-timeout", "12s"))
    assert status == 0, err
    assert err.startswith("waiting for the lock /svc/.keyloom-sync-lock/, held by host ")
    assert time.monotonic() - start < 12
    assert store_contents(clean_store) == wanted("b", KEYS)


def test_apply_stops_before_writing_once_its_lease_is_gone(tmp_path, endpoint, clean_store, proxy_to):
    def before(method, number):
        if method == TXN and number == LOCK_TXNS + 1:  # after the plan's first transaction
            for _, meta in clean_store.get_prefix(LOCK_DIR):
                clean_store.revoke_lease(meta.lease_id)
    proxy = proxy_to(before)
    status, out, err = finish(start_sync(tmp_path, proxy.endpoint, "a.yml", file_of("a", 300), "-prefix", "/svc"))
    assert status == 2
    assert re.fullmatch(r"panic: the lock /svc/\.keyloom-sync-lock/ was lost \(its key /svc/\.keyloom-sync-lock/"
                        r"[0-9a-f]+ is gone: the lease expired or was revoked\); that transaction wrote nothing",
                        err.splitlines()[0]), err
    assert err.splitlines()[1] == \
        "127 of 300 changes are in the store as planned (1 transaction applied); each transaction is all or nothing"
    assert len(store_contents(clean_store)) == 127


def test_file_that_writes_into_a_lock_directory_is_refused(keyloom_sync, tmp_path, endpoint, clean_store):
    r = run_sync(keyloom_sync, tmp_path, endpoint, "svc:\n  .keyloom-sync-lock:\n    x: 1\n", "-dry-run")
    assert (r.status, r.stdout) == (2, b"")
    assert r.panic_lines() == ["panic: the file writes /svc/.keyloom-sync-lock/x, which lies in a lock directory "
                               "(.keyloom-sync-lock): keyloom-sync keeps its apply locks there\n"]


def test_restricted_user_can_apply_and_plan(keyloom_sync, tmp_path, monkeypatch, users_member):
    # alice may write only under /svc/: the lock lives there, under -prefix or the file's top-level path.
    monkeypatch.setenv("ETCDCTL_USER", "alice:Al1ce-pw")
    ep = users_member.host_port
    for args in (["-prefix", "/svc", "-prune"], []):
        r = run_sync(keyloom_sync, tmp_path, ep, "svc:\n  a: 1\n", *args)
        assert (r.status, r.err) == (0, "")
        r = run_sync(keyloom_sync, tmp_path, ep, "svc:\n  a: 2\n  b: 3\n", *args, "-dry-run", "-out", "plan.json")
        assert (r.status, r.err) == (1, "")
        r = keyloom_sync("-etcd", ep, "-plan", "plan.json", cwd=tmp_path)
        assert (r.status, r.err) == (0, "")
        got = users_member.ctl("get", "--prefix", "/", user="root:R00t-pw")
        assert got.stdout.decode().split() == ["/svc/a", "2", "/svc/b", "3"]
        users_member.ctl("del", "--prefix", "/svc/", user="root:R00t-pw")
    # A lock placed where alice may not write is refused, and nothing is written.
    r = run_sync(keyloom_sync, tmp_path, ep, "svc:\n  a: 1\n", "-lock", "/locks")
    assert r.status == 2
    assert r.panic_lines()[-1] == "panic: etcdserver: permission denied (taking the lock /locks/.keyloom-sync-lock/)\n"
    # So is a file without -prefix that writes a top-level path outside them: its lock lies there too.
    r = run_sync(keyloom_sync, tmp_path, ep, "svc:\n  a: 1\nother: 4\n")
    assert r.panic_lines()[-1] == ("panic: etcdserver: permission denied (taking the lock /other/.keyloom-sync-lock/, "
                                   "/svc/.keyloom-sync-lock/)\n")


def test_apply_waiting_for_the_lock_goes_on_waiting_across_a_store_restart(tmp_path, single):
    member = single.members[0]
    with member.client() as client:
        lease = client.lease(60)
        client.put(LOCK_DIR + "1", "host elsewhere, pid 1, since 2026-01-01T00:00:00Z", lease=lease)
    waiter = start_sync(tmp_path, single.endpoints, "b.yml", file_of("b", 3), "-prefix", "/svc", "-lock-timeout", "60s")
    wait_until(lambda: "waiting for the lock" in waiter.output[1].read_text(), 30, "the apply to wait for the lock")
    member.kill()
    single.start()
    time.sleep(1)
    assert waiter.poll() is None, waiter.output[1].read_text()  # still waiting
    with member.client() as client:
        client.revoke_lease(lease.id)
        status, _, err = finish(waiter)
        assert status == 0, err
        assert re.fullmatch(r"took the lock after waiting [\d.]+m?s; the store is read now", err.splitlines()[-1]), err
        assert {m.key.decode(): v.decode() for v, m in client.get_prefix("/svc/k")} == wanted("b", 3)
