"""keyloom-sync -watch against a real etcd: drift reported and healed, file edits applied, a
malformed edit ignored, a contested key given up on, dry runs that write nothing, JSON Lines, the
end on a signal, and a store that is killed and restarted. The store is checked with python3-etcd3."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import etcd3.events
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


def lock_directory(scope):
    """The apply lock's directory for the scope's keys: at their top-level path."""
    return f"/{scope[0]}/.keyloom-sync-lock/"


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


def test_a_configmap_volume_update_is_applied(runs, tmp_path, endpoint, store, scope):
    # A volume as the kubelet lays it out: the file a link into ..data, ..data a link to a version.
    mount = tmp_path / "mount"
    for version, values in (("..v1", {"a": "1", "b": "2"}), ("..v2", {"a": "10", "c": "3"})):
        (mount / version).mkdir(parents=True)
        (mount / version / "boot.yml").write_text(bootstrap(scope, values))
    os.symlink("..v1", mount / "..data")
    os.symlink("..data/boot.yml", mount / "boot.yml")
    owned = scope[1]
    run = runs("-etcd", endpoint, "-file", "boot.yml", "-prefix", owned, "-prune", cwd=mount)
    run.wait_for(" watching ")
    subprocess.run("ln -s ..v2 ..data_tmp && mv -T ..data_tmp ..data", shell=True, cwd=mount, check=True)
    run.wait_for("healed 3 changes")
    assert kept_keys(store, owned) == {owned + "a": "10", owned + "c": "3"}
    store.put(owned + "a", "by hand")  # healed to the new version, not the old one
    run.wait_for("healed 1 change")
    wait_for_value(store, owned + "a", "10")
    assert run.stop()[0] == 0


@pytest.mark.parametrize("edit", [replace_by_rename, write_in_place], ids=["rename", "in-place"])
def test_a_linked_file_edited_at_its_target_is_applied(runs, tmp_path, endpoint, store, scope, edit):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "boot.yml"
    target.write_text(bootstrap(scope, {"a": "1"}))
    os.symlink("real/boot.yml", tmp_path / "boot.yml")
    owned = scope[1]
    run = runs("-etcd", endpoint, "-file", "boot.yml", "-prefix", owned, cwd=tmp_path)
    run.wait_for(" watching ")
    edit(target, bootstrap(scope, {"a": "2"}))
    run.wait_for("healed 1 change")
    assert value_of(store, owned + "a") == "2"
    edit(target, bootstrap(scope, {"a": "3"}))  # the target's directory is still watched after the read
    run.wait_for("healed 1 change")
    assert value_of(store, owned + "a") == "3"
    assert run.stop()[0] == 0


def remake(run, directory, text):
    """Removes `directory`; once the run has read the file as missing, makes it again with the file."""
    shutil.rmtree(directory)
    run.wait_for(" file not applied: ")
    directory.mkdir()
    (directory / "boot.yml").write_text(text)


def remake_directory(run, tmp_path, text):
    remake(run, tmp_path / "wd" / "cfg", text)


def swap_directory(run, tmp_path, text):
    (tmp_path / "wd" / "cfg.new").mkdir()
    (tmp_path / "wd" / "cfg.new" / "boot.yml").write_text(text)
    subprocess.run("mv cfg cfg.old && mv cfg.new cfg", shell=True, cwd=tmp_path / "wd", check=True)


def remake_linked_directory(run, tmp_path, text):
    remake(run, tmp_path / "real" / "dir", text)


@pytest.mark.parametrize("replace", [remake_directory, swap_directory, remake_linked_directory],
                         ids=["removed-and-made-again", "swapped", "link-target-directory"])
def test_a_directory_replaced_on_the_path_is_followed(runs, tmp_path, endpoint, store, scope, replace):
    # wd/cfg/boot.yml, plain or a link into real/dir/: a directory on the way replaced.
    (tmp_path / "wd" / "cfg").mkdir(parents=True)
    (tmp_path / "real" / "dir").mkdir(parents=True)
    (tmp_path / "real" / "dir" / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    if replace is remake_linked_directory:
        os.symlink("../../real/dir/boot.yml", tmp_path / "wd" / "cfg" / "boot.yml")
    else:
        (tmp_path / "wd" / "cfg" / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    owned = scope[1]
    run = runs("-etcd", endpoint, "-file", "wd/cfg/boot.yml", "-prefix", owned, cwd=tmp_path)
    run.wait_for(" watching ")
    replace(run, tmp_path, bootstrap(scope, {"a": "2"}))
    run.wait_for("healed 1 change")
    assert value_of(store, owned + "a") == "2"
    # The file in the new directory is watched now: an edit in place is applied without SIGHUP.
    real = tmp_path / ("real/dir" if replace is remake_linked_directory else "wd/cfg") / "boot.yml"
    write_in_place(real, bootstrap(scope, {"a": "3"}))
    run.wait_for("healed 1 change")
    assert value_of(store, owned + "a") == "3"
    assert run.stop()[0] == 0


def test_a_file_written_in_two_parts_is_applied_once_closed(runs, tmp_path, endpoint, store, scope):
    values = {f"k{i:02}": str(i) for i in range(20)}
    run = start_watching(runs, tmp_path, endpoint, scope, values, "-prune")
    owned = scope[1]
    deletes = []  # of the file's keys; the heal's lock key is deleted as it is released
    watch_id = store.add_watch_prefix_callback(
        owned, lambda response: deletes.extend(e.key for e in getattr(response, "events", [])
                                               if isinstance(e, etcd3.events.DeleteEvent)
                                               and b".keyloom-sync-lock/" not in e.key))
    try:
        text = bootstrap(scope, dict(values, k00="changed"))
        half = text.index("    k10:")
        with open(tmp_path / "boot.yml", "w") as f:  # as `cat > boot.yml` or a slow copy writes it
            f.write(text[:half])
            f.flush()
            time.sleep(0.8)
            f.write(text[half:])
        lines = run.wait_for("healed ")
        assert [line.split(" ", 1)[1] for line in lines] == [
            "reading boot.yml again", f'~ {owned}k00: "0" → "changed"', "healed 1 change in 1 transaction"]
        assert " watching " in run.next_line()
        run.no_line_within(QUIET_S)
        assert deletes == [] and len(kept_keys(store, owned)) == 20
    finally:
        store.cancel_watch(watch_id)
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


def fight_until_contested(run, store, key):
    """Another writer changes key again each time the watch healed it, until the watch gives it up;
    returns the value written last and the contested line."""
    for i in range(10):
        store.put(key, f"other{i}")
        line = run.wait_for(lambda line: "healed 1 change" in line or " is contested: " in line)[-1]
        if " is contested: " in line:
            return f"other{i}", line
    raise AssertionError("never contested:\n" + "\n".join(run.lines))


def test_a_contested_key_is_retried_after_a_cool_down(runs, tmp_path, endpoint, store, scope, monkeypatch):
    monkeypatch.setenv("KEYLOOM_SYNC_FIRST_COOL_DOWN", "3s")  # a minute outside tests
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1", "b": "2"})
    owned = scope[1]

    def contested(other):
        return (f'! {owned}a is contested: changed again after 5 heals within a minute (another writer wrote '
                f'"{other}", boot.yml:3 says "1"); healed again in 3s')
    other, line = fight_until_contested(run, store, owned + "a")
    assert other == "other5" and timed(line, contested(other)), run.lines  # five heals were written
    store.put(owned + "a", "other6")  # not healed, not reported during the cool-down
    run.no_line_within(QUIET_S)
    assert value_of(store, owned + "a") == "other6"
    store.put(owned + "b", "drift")  # the other keys are still healed
    run.wait_for("healed 1 change")
    wait_for_value(store, owned + "b", "2")
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1", "b": "2"}))  # a file change ends the contest
    run.wait_for("healed 1 change")
    assert value_of(store, owned + "a") == "1"
    other, line = fight_until_contested(run, store, owned + "a")
    assert timed(line, contested(other)), run.lines
    lines = run.wait_for("retrying contested ", limit_s=20)
    assert timed(lines[-1], f"retrying contested {owned}a after a cool-down of 3s"), lines
    assert timed(run.next_line(), f'~ {owned}a: "{other}" → "1"')
    assert timed(run.next_line(), "healed 1 change in 1 transaction")
    assert value_of(store, owned + "a") == "1"
    assert run.stop()[0] == 0


def test_heals_not_written_for_a_held_lock_are_retried_and_never_contested(runs, tmp_path, endpoint, store, scope):
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1"}, "-lock-timeout", "1s")
    owned = scope[1]
    holder = "host elsewhere, pid 4242, since 2026-01-01T00:00:00Z"
    lease = store.lease(60)
    try:
        store.put(lock_directory(scope) + "1", holder, lease=lease)
        freed_at = time.monotonic() + 12  # the other run holds the lock 12 s: several heals fail meanwhile
        store.put(owned + "a", "drift")
        lines = run.wait_for("not healed: ")
        assert timed(lines[-1], f"not healed: the lock {lock_directory(scope)} is held by {holder}; gave up after "
                                "waiting 1s (-lock-timeout); nothing was written; trying again in 200ms"), lines
        time.sleep(max(0, freed_at - time.monotonic()))
    finally:
        lease.revoke()
    run.wait_for("healed 1 change", limit_s=30)
    assert value_of(store, owned + "a") == "1"
    assert sum("not healed: " in line for line in run.lines) >= 5, run.lines
    assert not [line for line in run.lines if "contested" in line or "lost the store" in line], run.lines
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
    events = [{k: v for k, v in o.items() if k not in ("time", "format_version")} for o in objects[1:]]
    assert all(re.fullmatch(STAMP.strip(), o["time"]) for o in objects[1:])
    assert all(o["format_version"] == 1 for o in objects)
    assert events[0]["event"] == "watching"
    assert events[1:3] == [
        {"event": "drift", "action": "change", "key": owned + "a", "old": {"base64": "/w=="}, "value": "1"},
        {"event": "healed", "changes": 1, "transactions": 1}]
    assert [e["event"] for e in events[3:]] == ["file_read", "file_error", "stopped"]
    assert events[-1]["signal"] == "SIGTERM"


def test_json_lines_tell_file_changes_from_drift_and_stderr_is_json(runs, tmp_path, endpoint, store, scope):
    owned = scope[1]
    text = bootstrap(scope, {"a": "1"}) + "    origins: [x, y]\n"  # an entry without a value: a warning
    (tmp_path / "boot.yml").write_text(text)
    run = runs("-etcd", endpoint, "-file", "boot.yml", "-prefix", owned, "-json", "-lock-timeout", "30s",
               cwd=tmp_path)
    run.wait_for('"watching"')
    (tmp_path / "boot.yml").write_text(text.replace('"1"', '"2"'))
    run.wait_for('"healed"')
    lease = store.lease(60)
    try:
        store.put(lock_directory(scope) + "1", "host elsewhere, pid 4242, since 2026-01-01T00:00:00Z", lease=lease)
        store.put(owned + "a", "drift")
        wait_until(lambda: "waiting for the lock" in run.stderr(), 30, "the heal to wait for the lock")
    finally:
        lease.revoke()
    run.wait_for('"healed"')
    assert run.stop()[0] == 0
    events = [json.loads(line) for line in run.lines[1:]]
    changes = [(e["event"], e.get("old"), e.get("value")) for e in events if e["event"] in ("drift", "file_change")]
    assert changes == [("file_change", "1", "2"), ("drift", "drift", "2")], run.lines
    errors = [json.loads(line) for line in run.stderr().splitlines()]
    assert [e["level"] for e in errors] == ["warn", "info", "info"] and errors[1]["msg"].startswith(
        f"waiting for the lock {lock_directory(scope)}, held by host elsewhere, pid 4242,"), errors
    assert all(re.fullmatch(STAMP.strip(), e["ts"]) for e in errors), errors


def test_quiet_watch_shows_no_line_per_change(runs, tmp_path, endpoint, store, scope):
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1", "b": "2"}, "-quiet")
    store.put(scope[1] + "a", "x")
    store.put(scope[1] + "b", "y")
    lines = run.wait_for(lambda line: "healed" in line and value_of(store, scope[1] + "b") == "2")
    assert all(re.fullmatch(STAMP + r"healed \d changes? in 1 transaction", line) for line in lines), lines
    assert run.stop()[0] == 0


# -redact hides the values of matching keys in the watch's reports, as lines and as JSON Lines.
@pytest.mark.parametrize("json_lines", [False, True], ids=["lines", "json"])
def test_redact_hides_drifted_values(runs, tmp_path, endpoint, store, scope, json_lines):
    owned = scope[1]
    hidden = {v: "(redacted)" for v in ("hunter2", "leaked")}
    run = start_watching(runs, tmp_path, endpoint, scope, {"password": "hunter2", "host": "h"}, "-redact",
                         "/**/password", *(["-json"] if json_lines else []))
    store.put(owned + "password", "leaked")
    store.put(owned + "host", "other")
    wait_for_value(store, owned + "password", "hunter2")
    wait_for_value(store, owned + "host", "h")
    assert run.stop()[0] == 0
    while run.next_line() is not None:
        pass
    assert not any("hunter2" in line or "leaked" in line for line in run.lines), run.lines
    if json_lines:
        drift = [json.loads(line) for line in run.lines if '"drift"' in line]
        drift.sort(key=lambda o: o["key"], reverse=True)
        assert [{k: v for k, v in o.items() if k not in ("time", "format_version")} for o in drift] == [
            {"event": "drift", "action": "change", "key": owned + "password", "old": hidden["leaked"],
             "value": hidden["hunter2"], "redacted": True},
            {"event": "drift", "action": "change", "key": owned + "host", "old": "other", "value": "h"}]
    else:
        drift = sorted((line for line in run.lines if " ~ " in line), key=lambda line: "password" not in line)
        assert len(drift) == 2, run.lines
        assert timed(drift[0], f"~ {owned}password: {hidden['leaked']} → {hidden['hunter2']}"), drift
        assert timed(drift[1], f'~ {owned}host: "other" → "h"'), drift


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


def test_each_store_restart_is_one_outage_and_one_new_watch(runs, tmp_path, single):
    member = single.members[0]
    scope = ("w", "/w/k/")
    run = start_watching(runs, tmp_path, single.endpoints, scope, {"a": "1"}, "-timeout", "2s")
    for outage in (1, 2):
        member.kill(signal.SIGKILL)
        run.wait_for("lost the store: ")
        single.start()
        run.wait_for(" watching ", limit_s=60)
        time.sleep(1)  # a watch that reads the store again and again would show here
        assert sum(" watching " in line for line in run.lines) == 1 + outage, run.lines
        assert sum("lost the store" in line for line in run.lines) == outage, run.lines
    assert run.stop()[0] == 0


def test_a_silent_watch_is_noticed_and_the_drift_healed(runs, tmp_path, endpoint, store, scope):
    # The member serving the watch keeps its connection but answers nothing: no event, no progress.
    proxy = EtcdProxy(endpoint)
    try:
        (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
        run = runs("-etcd", proxy.endpoint, "-file", "boot.yml", "-prefix", scope[1], cwd=tmp_path)
        run.wait_for(" watching ")
        proxy.muted.add("/etcdserverpb.Watch/Watch")
        store.put(scope[1] + "a", "drifted")
        run.wait_for("lost the store: the watched member did not answer a progress request within 10s; reconnecting",
                     limit_s=40)
        wait_for_value(store, scope[1] + "a", "1")
        proxy.muted.discard("/etcdserverpb.Watch/Watch")
        run.wait_for(" watching ")
        assert run.stop()[0] == 0
    finally:
        proxy.stop()


def test_an_idle_watch_that_keeps_up_is_left_alone(runs, tmp_path, endpoint, store, scope):
    # Two progress checks, 10 s apart, find the watched member at the cluster's revision: nothing to say,
    # and the store is not read again.
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1"})
    run.no_line_within(23)
    assert run.stop()[0] == 0
