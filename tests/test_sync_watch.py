"""keyloom-sync -watch against a real etcd: drift reported and healed, file edits applied, a
malformed edit ignored, a contested key given up on, dry runs that write nothing, JSON Lines, the
end on a signal, and a store that is killed and restarted. The store is checked with python3-etcd3."""
import json
import os
import re
import signal
import time

import pytest

from conftest import SYNC_BIN
from etcd_cluster import wait_until
from etcd_proxy import EtcdProxy
from watch_run import WatchRun

# A line of the watch begins with the time: 2026-12-16T03:00:00.123+0000
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} "
# How long a heal may take to show in the store: the aim is well under a second.
HEAL_LIMIT_S = 5
# Quiet time after which a line that did not come is taken as not written.
QUIET_S = 0.5


@pytest.fixture
def runs():
    """Starts keyloom-sync -watch runs in the background; kills those a failed test left behind."""
    started = []

    def start(*args, cwd=None):
        started.append(WatchRun(SYNC_BIN, "-watch", *args, cwd=cwd))
        return started[-1]
    yield start
    for run in started:
        run.kill()


@pytest.fixture
def scope(prefix):
    """The test's keys: (top-level name, owned prefix), e.g. ("t", "/t/<hex>/")."""
    return prefix.split("/")[1], prefix + "/"


def bootstrap(scope, values):
    """The bootstrap file holding values (name -> value) under the scope's prefix."""
    top, owned = scope
    lines = [f"{top}:", f"  {owned.split('/')[2]}:"] + [f"    {k}: {json.dumps(v)}" for k, v in values.items()]
    return "\n".join(lines) + "\n"


def value_of(store, key):
    value, _ = store.get(key)
    return None if value is None else value.decode()


def kept_keys(store, prefix):
    """The keys under prefix and their values, without the watchers' own registration keys."""
    return {m.key.decode(): v.decode() for v, m in store.get_prefix(prefix) if b"/.keyloom-sync-watch/" not in m.key}


def wait_for_value(store, key, expected):
    wait_until(lambda: value_of(store, key) == expected, HEAL_LIMIT_S, f"{key} to hold {expected!r}", interval_s=0.01)


def start_watching(runs, tmp_path, endpoint, scope, values, *args):
    """Writes the file and starts the watch on it; returns the run once it watches."""
    (tmp_path / "boot.yml").write_text(bootstrap(scope, values))
    run = runs("-etcd", endpoint, "-file", "boot.yml", "-prefix", scope[1], *args, cwd=tmp_path)
    run.wait_for(lambda line: " watching " in line or '"event":"watching"' in line)
    return run


def timed(line, text):
    """True when line is `text` led by the time."""
    return re.fullmatch(STAMP + re.escape(text), line) is not None


# Each case: what another client does to the store, the plan line it makes, and the option it needs.
@pytest.mark.parametrize("act, shown, args", [
    (lambda s, p: s.put(p + "a", "changed"), '~ {p}a: "changed" → "1"', []),
    (lambda s, p: s.delete(p + "a"), '+ {p}a = "1"', []),
    (lambda s, p: s.put(p + "foreign", "f"), "- {p}foreign", ["-prune"]),
], ids=["changed", "deleted", "foreign"])
def test_drift_is_reported_and_healed(runs, tmp_path, endpoint, store, scope, act, shown, args):
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1", "b": "2"}, *args)
    owned = scope[1]
    store.put(owned + "b", "2")  # a write of the same value is no drift
    act(store, owned)
    assert timed(run.next_line(), shown.format(p=owned)), run.lines
    assert timed(run.next_line(), "healed 1 change in 1 transaction")
    assert kept_keys(store, owned) == {owned + "a": "1", owned + "b": "2"}
    run.no_line_within(QUIET_S)  # the heal's own write is no drift
    assert run.stop()[0] == 0


def test_foreign_key_is_kept_without_prune(runs, tmp_path, endpoint, store, scope):
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1"})
    store.put(scope[1] + "foreign", "f")
    run.no_line_within(QUIET_S)
    assert value_of(store, scope[1] + "foreign") == "f"
    assert run.stop()[0] == 0


def test_heals_keep_the_safe_defaults(runs, tmp_path, endpoint, store, scope):
    top, owned = scope
    text = bootstrap(scope, {"a": "1"}) + "    origins: [x, y]\n"
    (tmp_path / "boot.yml").write_text(text)
    run = runs("-etcd", endpoint, "-file", "boot.yml", "-prefix", owned, "-prune", "-max-deletes", "0", cwd=tmp_path)
    run.wait_for(lambda line: " watching " in line)
    # A key below the entry without a value is never pruned; beside the scope is not in it.
    store.put(owned + "origins/0", "x")
    store.put(owned.rstrip("/") + "-staging/k", "s")
    run.no_line_within(QUIET_S)
    # A key the plan would prune, with more deletes than -max-deletes allows: shown, not deleted.
    store.put(owned + "foreign", "f")
    assert timed(run.next_line(), f"- {owned}foreign"), run.lines
    assert timed(run.next_line(), "deletes not healed: the plan deletes 1 key, more than -max-deletes 0 allows")
    assert value_of(store, owned + "foreign") == "f"
    assert value_of(store, owned + "origins/0") == "x"
    assert run.stop()[0] == 0


def replace_by_rename(path, text):
    temporary = path.with_name("." + path.name + ".tmp")
    temporary.write_text(text)
    os.rename(temporary, path)


def write_in_place(path, text):
    with open(path, "r+") as f:
        f.truncate(0)
        f.write(text)


@pytest.mark.parametrize("edit", [replace_by_rename, write_in_place], ids=["rename", "in-place"])
def test_an_edited_file_is_applied(runs, tmp_path, endpoint, store, scope, edit):
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1", "b": "2"}, "-prune")
    owned = scope[1]
    edit(tmp_path / "boot.yml", bootstrap(scope, {"a": "10", "c": "3"}))
    lines = run.wait_for("healed ")
    assert [line.split(" ", 1)[1] for line in lines] == [
        "reading boot.yml again", f'~ {owned}a: "1" → "10"', f'+ {owned}c = "3"', f"- {owned}b",
        "healed 3 changes in 1 transaction"]
    assert run.next_line().split(" ", 1)[1].startswith("watching ")
    assert value_of(store, owned + "a") == "10" and value_of(store, owned + "c") == "3"
    assert value_of(store, owned + "b") is None
    run.no_line_within(QUIET_S)  # one read of the file for one save
    assert run.stop()[0] == 0


@pytest.mark.parametrize("broken", ["t: [unclosed\n", None], ids=["malformed", "removed"])
def test_a_broken_file_changes_nothing(runs, tmp_path, endpoint, store, scope, broken):
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1"}, "-prune")
    owned = scope[1]
    path = tmp_path / "boot.yml"
    if broken is None:
        path.unlink()
    else:
        path.write_text(broken)
    lines = run.wait_for("file not applied: ")
    assert lines[-1].split(" ", 1)[1].endswith("; the last good one stays in force"), lines
    run.no_line_within(QUIET_S)
    assert value_of(store, owned + "a") == "1"
    store.put(owned + "a", "drift")  # the last good file is still in force
    run.wait_for("healed 1 change")
    assert value_of(store, owned + "a") == "1"
    assert run.stop()[0] == 0


def test_a_contested_key_is_given_up(runs, tmp_path, endpoint, store, scope):
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1", "b": "2"})
    owned = scope[1]
    for i in range(5):
        store.put(owned + "a", f"other{i}")
        run.wait_for("healed 1 change")
    store.put(owned + "a", "other5")
    lines = run.wait_for(" is contested: ")
    assert timed(lines[-1], f"! {owned}a is contested: changed again after 5 heals within a minute; "
                            "no longer healed until the file changes or keyloom-sync restarts"), lines
    store.put(owned + "a", "other6")  # no longer reported
    run.no_line_within(QUIET_S)
    assert value_of(store, owned + "a") == "other6"
    store.put(owned + "b", "drift")  # the other keys are still healed
    run.wait_for("healed 1 change")
    wait_for_value(store, owned + "b", "2")
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1", "b": "2"}))  # a file change resets it
    run.wait_for("healed 1 change")
    assert value_of(store, owned + "a") == "1"
    assert run.stop()[0] == 0


def test_dry_run_watch_writes_nothing(runs, tmp_path, endpoint, store, scope):
    owned = scope[1]
    store.put(owned + "a", "before")
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1"}, "-dry-run", "-prune")
    assert run.lines[:2] == [f'~ {owned}a: "before" → "1"', "0 to add, 1 to change, 0 to delete, 0 unchanged"]
    store.put(owned + "a", "drift")
    store.put(owned + "x", "foreign")
    assert timed(run.next_line(), f'~ {owned}a: "drift" → "1"')
    assert timed(run.next_line(), f"- {owned}x")
    run.no_line_within(QUIET_S)
    assert (value_of(store, owned + "a"), value_of(store, owned + "x")) == ("drift", "foreign")
    assert run.stop()[0] == 0


def test_json_lines(runs, tmp_path, endpoint, store, scope):
    owned = scope[1]
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1"}, "-json")
    store.put(owned + "a", "\xff".encode("latin-1"))  # not UTF-8: base64 in JSON
    run.wait_for('"healed"')
    (tmp_path / "boot.yml").write_text("t: [unclosed\n")
    run.wait_for('"file_error"')
    assert run.stop()[0] == 0
    while run.next_line() is not None:
        pass
    objects = [json.loads(line) for line in run.lines]
    assert objects[0]["changes"][0]["action"] == "add" and objects[0]["applied"]["changes"] == 1
    events = [{k: v for k, v in o.items() if k != "time"} for o in objects[1:]]
    assert all(re.fullmatch(STAMP.strip(), o["time"]) for o in objects[1:])
    assert events[0]["event"] == "watching"
    assert events[1:3] == [
        {"event": "drift", "action": "change", "key": owned + "a", "old": {"base64": "/w=="}, "value": "1"},
        {"event": "healed", "changes": 1, "transactions": 1}]
    assert [e["event"] for e in events[3:]] == ["file_read", "file_error", "stopped"]
    assert events[-1]["signal"] == "SIGTERM"


@pytest.mark.parametrize("sig, name", [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")])
def test_a_signal_ends_the_watch(runs, tmp_path, endpoint, scope, sig, name):
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1"})
    run.proc.send_signal(signal.SIGHUP)  # reads the file again
    run.wait_for("reading boot.yml again")
    run.wait_for(" watching ")
    status, seconds = run.stop(sig)
    assert status == 0 and seconds < 5, (status, seconds, run.stderr())
    assert timed(run.next_line(), f"stopped by {name}")
    assert run.next_line() is None


def test_a_signal_during_the_first_apply_ends_it_between_transactions(runs, tmp_path, endpoint, store, scope):
    # Each transaction of the plan's answer is held back a while, so the first apply takes seconds.
    def slow(method, number, context):
        if method == "/etcdserverpb.KV/Txn" and number >= 1:  # the lock's transaction comes first
            time.sleep(0.3)
    proxy = EtcdProxy(endpoint, after=slow)
    try:
        values = {f"k{i}": str(i) for i in range(1500)}
        (tmp_path / "boot.yml").write_text(bootstrap(scope, values))
        run = runs("-etcd", proxy.endpoint, "-file", "boot.yml", "-prefix", scope[1], cwd=tmp_path)
        run.wait_for("1500 to add")
        status, _ = run.stop(signal.SIGTERM)
        assert status == 0, run.stderr()
        lines = [line for line in iter(run.next_line, None)]
        assert re.fullmatch(r"stopped by a signal after \d+ changes in \d+ transactions?", lines[0]), lines
        assert timed(lines[1], "stopped by SIGTERM"), lines
        written = len(list(store.get_prefix(scope[1])))
        assert 0 < written < 1500 and written == int(lines[0].split()[5])
    finally:
        proxy.stop()


def test_store_killed_and_restarted(runs, tmp_path, single):
    member = single.members[0]
    scope = ("w", "/w/k/")
    run = start_watching(runs, tmp_path, single.endpoints, scope, {"a": "1"}, "-timeout", "2s")
    member.kill(signal.SIGKILL)
    run.wait_for("lost the store: ")
    time.sleep(3)  # several attempts to reconnect fail meanwhile
    single.start()
    with member.client() as client:
        client.put("/w/k/a", "changed while away")
        lines = run.wait_for(" watching ", limit_s=60)
        wait_for_value(client, "/w/k/a", "1")
        client.put("/w/k/a", "after")  # the new watch heals too
        run.wait_for("healed 1 change")
        wait_for_value(client, "/w/k/a", "1")
    assert sum("lost the store" in line for line in run.lines) == 1, run.lines
    assert run.stop()[0] == 0
