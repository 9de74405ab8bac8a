"""-redact against a real etcd, output by output: plan lines and diffs, -json, a saved plan's reports
(applied or dry run, with or without -redact given again), errors and the JSON document of a failed
run, and -watch's lines, JSON Lines and contested reports. Each output is searched for the secret
values and for the start of their SHA-256, which would confirm a guessed secret offline; with
KEYLOOM_SYNC_PLAN_KEY set, a keyed fingerprint may follow "(redacted" instead."""
import hashlib
import hmac
import json

import pytest

from etcd_procs import etcdctl
from test_sync import run_sync
from test_sync_watch import (bootstrap, fight_until_contested, runs, scope, start_watching,  # noqa: F401 (fixtures)
                             wait_for_value)

SECRET, OLD_SECRET, OTHER_SECRET = "hunter2", "oldpw", "leaked-pw"
FILE = "sec:\n  db:\n    password: %s\n    host: db1\n" % SECRET
REDACT = ["-redact", "/**/password"]


def leaks(text):
    """The secrets, and the starts of their SHA-256, that `text` shows."""
    shown = []
    for secret in (SECRET, OLD_SECRET, OTHER_SECRET):
        digest = hashlib.sha256(secret.encode()).hexdigest()
        shown += [s for s in (secret, digest[:8]) if s in text]
    return shown


def saved(keyloom_sync, tmp_path, endpoint, *args):
    """A plan saved with -redact; returns its -plan arguments."""
    r = run_sync(keyloom_sync, tmp_path, endpoint, FILE, "-out", "plan.json", *REDACT, *args)
    assert r.status == 1, r.err
    assert SECRET in (tmp_path / "plan.json").read_text()  # the plan keeps the values it writes
    return ["-etcd", endpoint, "-plan", "plan.json"]


# Each case: how the output is made (one or more runs, their standard output and error joined), and
# a text it must show. The store holds the old password, so each plan both adds and changes.
CASES = {
    "plan lines and diff": lambda k, t, e: [run_sync(k, t, e, FILE, "-dry-run", "-diff", *REDACT)],
    "json": lambda k, t, e: [run_sync(k, t, e, FILE, "-dry-run", "-json", *REDACT)],
    "saved plan, dry run without -redact": lambda k, t, e: [k(*saved(k, t, e), "-dry-run", cwd=t)],
    "saved plan, json without -redact": lambda k, t, e: [k(*saved(k, t, e), "-dry-run", "-json", cwd=t)],
    "saved plan, applied with another -redact": lambda k, t, e: [k(*saved(k, t, e), "-redact", "/x", cwd=t)],
    "saved plan, applied as json": lambda k, t, e: [k(*saved(k, t, e), "-json", cwd=t)],
    "saved plan, stale, as json": lambda k, t, e: [stale(k, t, e)],
    "two values error": lambda k, t, e: [two_values(k, t, e)],
    "two values error as json": lambda k, t, e: [two_values(k, t, e, "-json")],
}


def stale(keyloom_sync, tmp_path, endpoint):
    """A saved plan refused as stale with -json: its document still lists the changes."""
    args = saved(keyloom_sync, tmp_path, endpoint)
    etcdctl(endpoint, "put", "/sec/db/host", "elsewhere")  # a key of the plan moves
    r = keyloom_sync(*args, "-json", cwd=tmp_path)
    assert r.status == 2 and json.loads(r.stdout)["outcome"] == "failed", r.err
    return r


def two_values(keyloom_sync, tmp_path, endpoint, *args):
    """A run on two files that disagree on the password: its error names both places."""
    (tmp_path / "other.yml").write_text("sec:\n  db:\n    password: %s\n" % OTHER_SECRET)
    r = run_sync(keyloom_sync, tmp_path, endpoint, FILE, "-file", "other.yml", "-dry-run", *REDACT, *args)
    assert r.status == 2 and "has two values" in r.err, r.err
    return r


@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
def test_no_output_shows_a_redacted_value(keyloom_sync, tmp_path, endpoint, clean_store, make):
    clean_store.put("/sec/db/password", OLD_SECRET)
    outputs = make(keyloom_sync, tmp_path, endpoint)
    text = "".join(r.stdout.decode() + r.err for r in outputs)
    assert "(redacted)" in text, text
    assert leaks(text) == [], text
    assert "db1" in text or "has two values" in text  # other values are shown as ever


# The fingerprint under KEYLOOM_SYNC_PLAN_KEY: the same for a value under one key, another for another
# value or key, and never the unkeyed digest. An unchanged redacted value shows no line.
def test_a_keyed_fingerprint_follows_under_the_plan_key(keyloom_sync, tmp_path, endpoint, clean_store, monkeypatch):
    clean_store.put("/sec/db/password", OLD_SECRET)

    def fingerprint(key, value):
        mac = hmac.new(key.encode(), b"keyloom-sync redacted value\n" + value.encode(), hashlib.sha256)
        return f"(redacted, hmac:{mac.hexdigest()[:8]})"
    for key in ("ci-key-1", "ci-key-2"):
        monkeypatch.setenv("KEYLOOM_SYNC_PLAN_KEY", key)
        r = run_sync(keyloom_sync, tmp_path, endpoint, FILE, "-dry-run", *REDACT)
        assert r.status == 1, r.err
        assert r.stdout.decode().splitlines()[0] == (f"~ /sec/db/password: {fingerprint(key, OLD_SECRET)} → "
                                                     f"{fingerprint(key, SECRET)}")
        assert leaks(r.stdout.decode()) == []
    clean_store.put("/sec/db/password", SECRET)
    r = run_sync(keyloom_sync, tmp_path, endpoint, FILE, "-dry-run", *REDACT)
    assert "password" not in r.stdout.decode() and "1 unchanged" in r.stdout.decode()


# The watch's outputs: drift lines, the contested report, a file that gives the password a second
# value, and the same as JSON Lines.
@pytest.mark.parametrize("json_lines", [False, True], ids=["lines", "json"])
def test_the_watch_shows_no_redacted_value(runs, tmp_path, endpoint, store, scope, monkeypatch, json_lines):
    monkeypatch.setenv("KEYLOOM_SYNC_FIRST_COOL_DOWN", "3s")
    owned = scope[1]
    store.put(owned + "password", OLD_SECRET)
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"password": SECRET, "host": "h"}))
    (tmp_path / "other.yml").write_text(bootstrap(scope, {"port": "1"}))
    run = runs("-etcd", endpoint, "-file", "boot.yml", "-file", "other.yml", "-prefix", owned, *REDACT,
               *(["-json"] if json_lines else []), cwd=tmp_path)
    run.wait_for(lambda line: " watching " in line or '"event":"watching"' in line)
    for i in range(10):  # another writer fights the watch until it gives the key up
        store.put(owned + "password", f"{OTHER_SECRET}{i}")
        line = run.wait_for(lambda line: "healed" in line or "contested" in line)[-1]
        if "contested" in line:
            break
    (tmp_path / "other.yml").write_text(bootstrap(scope, {"port": "1", "password": OTHER_SECRET}))
    problem = run.wait_for(lambda line: "file not applied" in line or '"file_error"' in line)[-1]
    assert "has two values: (redacted) at " in problem, problem
    assert run.stop()[0] == 0
    while run.next_line() is not None:
        pass
    text = "\n".join(run.lines) + run.stderr()
    contested = [line for line in run.lines if "contested" in line]
    assert contested and "(redacted)" in contested[0], run.lines
    if json_lines:
        report = json.loads(contested[0])
        assert (report["value"], report["other"], report["redacted"]) == ("(redacted)", "(redacted)", True)
    assert leaks(text) == [], text
