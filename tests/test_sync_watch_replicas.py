"""Two keyloom-sync -watch runs on one scope against a real etcd: one is active, the other waits as
standby and heals nothing, and takes over when the active one is killed, stopped or cut off from
the store; a one-shot plan or apply on a scope that a watcher keeps says so. The store is checked
with python3-etcd3."""
import json
import re
import signal
import time

import pytest

from conftest import SYNC_BIN, run_keyloom
from etcd_proxy import EtcdProxy
from etcd_cluster import wait_until
from test_sync_watch import QUIET_S, bootstrap, runs, scope, kept_keys, value_of, wait_for_value  # noqa: F401

# The watcher's lease lives 10 s; the margin is for a loaded machine.
TAKEOVER_LIMIT_S = 10 + 10
WATCHER_DIR = ".keyloom-sync-watch/"


def watch(runs, tmp_path, endpoint, scope):
    """Starts a watcher of the scope on boot.yml through `endpoint`."""
    return runs("-etcd", endpoint, "-file", "boot.yml", "-prefix", scope[1], cwd=tmp_path)


def standby_line(pid, tmp_path):
    return re.compile(r".* standby: keyloom-sync -watch on host \S+ \(pid " + str(pid) + ", files " +
                      re.escape(str(tmp_path / "boot.yml")) + r"\) keeps this scope; this one takes over when it stops")


def registrations(store, scope):
    return [m.key.decode() for _, m in store.get_prefix(scope[1] + WATCHER_DIR)]


def heal_only_by(active, standby, store, scope):
    """Drift is healed once, by the active watcher; the standby says nothing."""
    store.put(scope[1] + "a", "drift")
    active.wait_for("healed 1 change")
    wait_for_value(store, scope[1] + "a", "1")
    standby.no_line_within(QUIET_S)


@pytest.mark.parametrize("sig, limit_s", [(signal.SIGKILL, TAKEOVER_LIMIT_S), (signal.SIGTERM, 4)],
                         ids=["killed", "stopped"])
def test_the_standby_takes_over(runs, tmp_path, endpoint, store, scope, sig, limit_s):
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    first = watch(runs, tmp_path, endpoint, scope)
    first.wait_for(" watching ")
    second = watch(runs, tmp_path, endpoint, scope)
    lines = second.wait_for(" standby: ")
    assert len(lines) == 1 and standby_line(first.proc.pid, tmp_path).fullmatch(lines[0]), lines
    assert len(registrations(store, scope)) == 2
    heal_only_by(first, second, store, scope)

    first.proc.send_signal(sig)
    start = time.monotonic()
    second.wait_for(" active: this watcher keeps the scope", limit_s=limit_s)
    assert time.monotonic() - start < limit_s
    second.wait_for(" watching ")
    store.put(scope[1] + "a", "drift again")
    second.wait_for("healed 1 change")
    wait_for_value(store, scope[1] + "a", "1")
    assert second.stop()[0] == 0
    assert registrations(store, scope) == []  # a stopped watcher gives its place up at once


def test_an_active_watcher_cut_off_from_the_store_steps_down(runs, tmp_path, endpoint, store, scope):
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    proxy = EtcdProxy(endpoint)
    try:
        first = watch(runs, tmp_path, proxy.endpoint, scope)
        first.wait_for(" watching ")
        second = watch(runs, tmp_path, endpoint, scope)
        second.wait_for(" standby: ")
        proxy.cut()
        second.wait_for(" active: this watcher keeps the scope", limit_s=TAKEOVER_LIMIT_S)
        first.wait_for(" demoted: this watcher's registration is gone", limit_s=TAKEOVER_LIMIT_S)
        proxy.restore()
        lines = first.wait_for(" standby: ", limit_s=30)
        assert standby_line(second.proc.pid, tmp_path).fullmatch(lines[-1]), lines
        second.wait_for(" watching ")
        heal_only_by(second, first, store, scope)
        assert first.stop()[0] == 0 and second.stop()[0] == 0
    finally:
        proxy.stop()


@pytest.mark.parametrize("args", [["-dry-run"], ["-prune"]], ids=["plan", "apply"])
def test_a_one_shot_run_names_the_watcher(runs, tmp_path, endpoint, store, scope, args):
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    watcher = watch(runs, tmp_path, endpoint, scope)
    watcher.wait_for(" watching ")
    (tmp_path / "other.yml").write_text(bootstrap(scope, {"a": "2"}))
    result = run_keyloom("-etcd", endpoint, "-file", "other.yml", "-prefix", scope[1], *args, cwd=tmp_path,
                         binary=SYNC_BIN)
    assert result.status == (1 if "-dry-run" in args else 0), result.err
    note = (f"note: keyloom-sync -watch on host \\S+ \\(pid {watcher.proc.pid}, files "
            + re.escape(str(tmp_path / "boot.yml")) + "\\) keeps this scope and will restore what differs from its files")
    assert any(re.fullmatch(note, line) for line in result.err.splitlines()), result.err
    # The watcher's key is keyloom-sync's own: never planned, never pruned.
    assert WATCHER_DIR not in result.stdout.decode()
    assert len(registrations(store, scope)) == 1
    if "-prune" in args:
        watcher.wait_for("healed 1 change")  # it restores its own file's value
        wait_for_value(store, scope[1] + "a", "1")
    assert watcher.stop()[0] == 0
    result = run_keyloom("-etcd", endpoint, "-file", "other.yml", "-prefix", scope[1], "-dry-run", cwd=tmp_path,
                         binary=SYNC_BIN)
    assert "note:" not in result.err


def test_json_lines_of_a_standby(runs, tmp_path, endpoint, store, scope):
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    first = runs("-etcd", endpoint, "-file", "boot.yml", "-prefix", scope[1], "-json", cwd=tmp_path)
    first.wait_for('"event":"watching"')
    second = runs("-etcd", endpoint, "-file", "boot.yml", "-prefix", scope[1], "-json", cwd=tmp_path)
    standby = json.loads(second.wait_for('"event":"standby"')[-1])
    assert standby["leader"].startswith("host ") and f"(pid {first.proc.pid}, files " in standby["leader"]
    assert len(second.lines) == 1  # no plan while standby
    assert first.stop()[0] == 0
    active = json.loads(second.wait_for('"event":"active"', limit_s=4)[-1])
    assert set(active) == {"format_version", "time", "event"}
    second.wait_for('"event":"watching"')
    assert second.stop()[0] == 0


def test_a_watcher_whose_key_is_deleted_registers_again(runs, tmp_path, endpoint, store, scope):
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    run = watch(runs, tmp_path, endpoint, scope)
    run.wait_for(" watching ")
    [old] = registrations(store, scope)
    store.delete(old)
    run.wait_for(" demoted: this watcher's registration is gone (its lease expired or its key was deleted); "
                 "it heals nothing until it is active again")
    run.wait_for(" active: this watcher keeps the scope")
    run.wait_for(" watching ")
    [new] = registrations(store, scope)
    assert new != old
    store.put(scope[1] + "a", "drift")
    run.wait_for("healed 1 change")
    wait_for_value(store, scope[1] + "a", "1")
    assert run.stop()[0] == 0


def test_a_saved_plan_names_the_watcher(runs, tmp_path, endpoint, store, scope):
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    watcher = watch(runs, tmp_path, endpoint, scope)
    watcher.wait_for(" watching ")
    (tmp_path / "other.yml").write_text(bootstrap(scope, {"a": "2"}))
    saved = run_keyloom("-etcd", endpoint, "-file", "other.yml", "-prefix", scope[1], "-dry-run", "-out", "p.plan",
                        cwd=tmp_path, binary=SYNC_BIN)
    assert saved.status == 1, saved.err
    for args in (["-dry-run"], []):
        result = run_keyloom("-etcd", endpoint, "-plan", "p.plan", *args, cwd=tmp_path, binary=SYNC_BIN)
        assert f"(pid {watcher.proc.pid}, files " in result.err and "keeps this scope and will restore" in result.err, \
            result.err
    watcher.wait_for("healed 1 change")
    wait_for_value(store, scope[1] + "a", "1")
    assert watcher.stop()[0] == 0


BAD_FILE = "t: [unclosed\n"


def replica(runs, tmp_path, name, endpoint, scope, text, *args):
    """A watcher of the scope on its own file, <tmp_path>/<name>/boot.yml, holding `text`."""
    (tmp_path / name).mkdir(exist_ok=True)
    (tmp_path / name / "boot.yml").write_text(text)
    return runs("-etcd", endpoint, "-file", "boot.yml", "-prefix", scope[1], *args, cwd=tmp_path / name)


FILE_WAIT = " file not usable: "


def test_a_replica_whose_file_is_bad_never_takes_the_scope(runs, tmp_path, endpoint, store, scope):
    from test_sync_service import free_address, get, wait_for_answer
    good = replica(runs, tmp_path, "a", endpoint, scope, bootstrap(scope, {"a": "1"}))
    good.wait_for(" watching ")
    address = free_address()
    bad = replica(runs, tmp_path, "b", endpoint, scope, BAD_FILE, "-metrics", address)
    line = bad.wait_for(FILE_WAIT)[-1]
    assert "did not find expected" in line and "leaves the scope to others until the file is good" in line, line
    body = wait_for_answer(address, "/readyz", 503, r"not ready: .*\n")
    assert body.startswith("not ready: the files cannot be used: "), body
    assert len(registrations(store, scope)) == 1  # it never registered
    assert good.stop()[0] == 0
    store.put(scope[1] + "a", "drift")
    bad.no_line_within(3)  # nobody takes over: its file is still bad
    assert bad.proc.poll() is None and value_of(store, scope[1] + "a") == "drift"
    (tmp_path / "b" / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    bad.wait_for(" watching ")
    wait_for_value(store, scope[1] + "a", "1")
    wait_for_answer(address, "/readyz", 200, "ready\n")
    assert bad.stop()[0] == 0


def test_a_standby_whose_file_goes_bad_gives_its_place_up(runs, tmp_path, endpoint, store, scope):
    first = replica(runs, tmp_path, "a", endpoint, scope, bootstrap(scope, {"a": "1"}))
    first.wait_for(" watching ")
    second = replica(runs, tmp_path, "b", endpoint, scope, bootstrap(scope, {"a": "1"}))
    second.wait_for(" standby: ")
    (tmp_path / "b" / "boot.yml").write_text(BAD_FILE)
    second.wait_for(FILE_WAIT)
    wait_until(lambda: len(registrations(store, scope)) == 1, 10, "the standby's registration to go")
    first.proc.kill()
    store.put(scope[1] + "a", "drift")
    second.no_line_within(14)  # the first one's lease ended: still nobody takes over
    assert second.proc.poll() is None and value_of(store, scope[1] + "a") == "drift"
    (tmp_path / "b" / "boot.yml").write_text(bootstrap(scope, {"a": "2"}))
    second.wait_for(" watching ")
    wait_for_value(store, scope[1] + "a", "2")
    assert second.stop()[0] == 0


def test_when_every_file_is_bad_nothing_is_written(runs, tmp_path, endpoint, store, scope):
    both = [replica(runs, tmp_path, name, endpoint, scope, BAD_FILE) for name in ("a", "b")]
    for run in both:
        run.wait_for(FILE_WAIT)
    for run in both:
        run.no_line_within(QUIET_S)
        assert run.proc.poll() is None
    assert list(store.get_prefix(scope[1])) == []  # no key, no registration
    assert [run.stop()[0] for run in both] == [0, 0]


def test_a_standby_looks_again_after_a_store_restart(runs, tmp_path, single):
    member = single.members[0]
    scope = ("w", "/w/k/")
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    first = runs("-etcd", single.endpoints, "-file", "boot.yml", "-prefix", scope[1], "-timeout", "2s", cwd=tmp_path)
    first.wait_for(" watching ")
    second = runs("-etcd", single.endpoints, "-file", "boot.yml", "-prefix", scope[1], "-timeout", "2s", cwd=tmp_path)
    second.wait_for(" standby: ")
    member.kill(signal.SIGKILL)  # the standby's watch of the key ahead of it ends with the store
    first.wait_for("lost the store: ")
    single.start()
    first.wait_for(" watching ", limit_s=60)
    time.sleep(3)
    first.proc.kill()
    with member.client() as client:
        client.put("/w/k/a", "drift")
        second.wait_for(" active: this watcher keeps the scope", limit_s=TAKEOVER_LIMIT_S + 10)
        second.wait_for(" watching ")
        wait_for_value(client, "/w/k/a", "1")
    assert second.stop()[0] == 0


def test_a_demoted_watcher_with_a_bad_file_in_force_waits_for_a_good_one(runs, tmp_path, endpoint, store, scope):
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    run = watch(runs, tmp_path, endpoint, scope)
    run.wait_for(" watching ")
    (tmp_path / "boot.yml").write_text(BAD_FILE)
    run.wait_for(" file not applied: ")  # while active, the last good file stays in force
    [key] = registrations(store, scope)
    store.delete(key)
    run.wait_for(" demoted: ")
    run.wait_for(FILE_WAIT)
    run.no_line_within(QUIET_S)
    assert run.proc.poll() is None and registrations(store, scope) == []
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "2"}))
    run.wait_for(" watching ")
    wait_for_value(store, scope[1] + "a", "2")
    assert len(registrations(store, scope)) == 1
    assert run.stop()[0] == 0
