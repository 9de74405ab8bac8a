"""keyloom-sync's saved plans read back strictly, against a real etcd: a plan is bound to the cluster
it was read from, holds only what keyloom-sync could have planned whatever its checksum says, is
sealed with KEYLOOM_SYNC_PLAN_KEY when that is set, and a plan whose result the store holds already
is reported applied. The store is checked with python3-etcd3, cluster ids with etcdctl."""
import hashlib
import hmac
import json
import re
import subprocess

import pytest

from conftest import store_contents
from test_sync import run_sync

KEY_VARIABLE = "KEYLOOM_SYNC_PLAN_KEY"
OTHER_LOCK = "/svc/.keyloom-sync-lock/694d7a2c1f"  # another run's lock key


def cluster_id(endpoint):
    """The cluster id etcdctl reports for the endpoint, in hexadecimal as etcdctl prints ids."""
    out = subprocess.run(["etcdctl", "--endpoints", endpoint, "endpoint", "status", "-w", "json"],
                         check=True, capture_output=True, env={"PATH": "/usr/bin:/bin", "ETCDCTL_API": "3"}).stdout
    return format(json.loads(out)[0]["Status"]["header"]["cluster_id"], "x")


def save_plan(keyloom_sync, tmp_path, endpoint, text, *args):
    r = run_sync(keyloom_sync, tmp_path, endpoint, text, "-out", "plan.json", *args)
    assert r.status == 1, r.err
    return (tmp_path / "plan.json").read_text()


def with_checksum(body):
    """A plan's body (everything before its last field) ended by a checksum that matches it."""
    return body + '"checksum":"' + hashlib.sha256(body.encode()).hexdigest() + '"}\n'


def body_of(text):
    return text[:text.rindex('"checksum":"')]


def apply(keyloom_sync, tmp_path, endpoint, *args):
    return keyloom_sync("-etcd", endpoint, "-plan", "plan.json", *args, cwd=tmp_path)


def test_plan_is_bound_to_the_cluster_it_was_read_from(keyloom_sync, tmp_path, endpoint, clean_store, single):
    text = save_plan(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n")
    ours, theirs = cluster_id(endpoint), cluster_id(single.endpoints)
    assert ours != theirs
    assert f'"cluster":"{ours}"' in text
    for args in (["-dry-run"], []):
        r = apply(keyloom_sync, tmp_path, single.endpoints, *args)
        assert r.status == 2
        assert r.panic_lines() == [f"panic: the saved plan was read from cluster {ours}, and this store is cluster "
                                   f"{theirs}; nothing was written\n"]
    assert store_contents(single.client()) == {}
    r = apply(keyloom_sync, tmp_path, endpoint)
    assert (r.status, r.err) == (0, "")
    assert store_contents(clean_store) == {"/svc/a": "1"}


def added_line(store, kind, key):
    """A change line for the store's key as savedPlanText writes it, with the key's real revision."""
    value, meta = store.get(key)
    return (f'{{"kind":"{kind}","key":"{key}","old":"{value.decode()}","value":null,'
            f'"modRevision":{meta.mod_revision}}}')


# Each case: the scope options of the saved plan, the lines added to it by hand (its checksum made
# again), and why it is refused.
@pytest.mark.parametrize("args, added, why", [
    (["-prefix", "/svc", "-prune"], [("delete", OTHER_LOCK)],
     f"it lists {OTHER_LOCK}, a key of keyloom-sync's own, which plans never touch"),
    (["-prefix", "/svc", "-prune"], [("delete", "/other/x")], "it deletes /other/x, outside its scope /svc"),
    (["-prefix", "/svc", "-prune"], [("delete", "/svcx")], "it deletes /svcx, outside its scope /svc"),
    (["-prefix", "/svc", "-prune"], [("delete", OTHER_LOCK), ("delete", "/other/x")],
     f"it lists {OTHER_LOCK}, a key of keyloom-sync's own, which plans never touch"),
    (["-prefix", "/svc"], [("delete", "/svc/b")], "it deletes /svc/b although it was made without -prune"),
    ([], [("delete", "/svc/b")], "it deletes /svc/b, outside no scope (it was made without -prefix)"),
    (["-prefix", "/svc"], [("keep", "/other/x")], "it keeps /other/x, outside its scope /svc"),
    (["-prefix", "/svc", "-prune"], [("delete", "/svc/b"), ("delete", "/svc/b")], "it lists /svc/b twice"),
])
def test_hand_edited_plan_is_refused_whatever_its_checksum(keyloom_sync, tmp_path, endpoint, clean_store,
                                                           args, added, why):
    for key, value in ((OTHER_LOCK, "host h, pid 1, since 2026-01-01T00:00:00Z"), ("/other/x", "x"),
                       ("/svcx", "y"), ("/svc/b", "b")):
        clean_store.put(key, value)
    text = save_plan(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n  b: b\n", *args)
    body = body_of(text)
    lines = "".join(",\n" + added_line(clean_store, kind, key) for kind, key in added)
    (tmp_path / "plan.json").write_text(with_checksum(body[:body.rindex("\n],")] + lines + "\n],"))
    before = store_contents(clean_store)
    for run_args in (["-dry-run"], []):
        r = apply(keyloom_sync, tmp_path, endpoint, *run_args)
        assert (r.status, r.stdout, r.err) == (2, b"", f"panic: plan plan.json is refused: {why}\n")
    assert store_contents(clean_store) == before


def test_plan_sealed_with_the_key_applies_under_it(keyloom_sync, tmp_path, endpoint, clean_store, monkeypatch):
    monkeypatch.setenv(KEY_VARIABLE, "ci-secret-7f3a")
    text = save_plan(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n")
    body = text[:text.rindex('"seal":"')]
    assert text == body + '"seal":"' + hmac.new(b"ci-secret-7f3a", body.encode(), "sha256").hexdigest() + '"}\n'
    r = apply(keyloom_sync, tmp_path, endpoint)
    assert (r.status, r.err) == (0, "")
    assert b"ci-secret" not in r.stdout
    assert store_contents(clean_store) == {"/svc/a": "1"}


def resealed_by_hand(text):
    """The sealed plan with a value changed and a SHA-256 put where its seal was."""
    body = text[:text.rindex('"seal":"')].replace('"value":"1"', '"value":"2"')
    return body + '"seal":"' + hashlib.sha256(body.encode()).hexdigest() + '"}\n'


# Each case: the key the plan is saved under, how it is changed, the key it is applied under, and
# the report (None: the variable is unset).
@pytest.mark.parametrize("saved_under, change, applied_under, report", [
    ("k1", lambda t: t, None, "plan plan.json is sealed with a key: set KEYLOOM_SYNC_PLAN_KEY to the key that "
                             "sealed it"),
    (None, lambda t: t, "k1", "plan plan.json is not sealed, and KEYLOOM_SYNC_PLAN_KEY is set: only plans sealed "
                             "with that key are read"),
    ("k1", lambda t: t, "k2", "plan plan.json does not match its seal: it was altered, or sealed with another key"),
    ("k1", resealed_by_hand, "k1", "plan plan.json does not match its seal: it was altered, or sealed with another key"),
    (None, lambda t: t, "", "KEYLOOM_SYNC_PLAN_KEY is set but empty: set it to the key that seals saved plans, "
                           "or unset it"),
])
def test_unsealed_and_wrongly_sealed_plans_are_refused(keyloom_sync, tmp_path, endpoint, clean_store, monkeypatch,
                                                       saved_under, change, applied_under, report):
    if saved_under is not None:
        monkeypatch.setenv(KEY_VARIABLE, saved_under)
    text = save_plan(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n")
    (tmp_path / "plan.json").write_text(change(text))
    monkeypatch.delenv(KEY_VARIABLE, raising=False)
    if applied_under is not None:
        monkeypatch.setenv(KEY_VARIABLE, applied_under)
    for args in (["-dry-run"], []):
        r = apply(keyloom_sync, tmp_path, endpoint, *args)
        assert (r.status, r.stdout, r.err) == (2, b"", f"panic: {report}\n")
    assert store_contents(clean_store) == {}


def test_empty_key_is_refused_when_saving(keyloom_sync, tmp_path, endpoint, clean_store, monkeypatch):
    monkeypatch.setenv(KEY_VARIABLE, "")
    r = run_sync(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n", "-out", "plan.json")
    assert (r.status, r.stdout) == (2, b"")
    assert r.panic_lines() == ["panic: KEYLOOM_SYNC_PLAN_KEY is set but empty: set it to the key that seals saved "
                               "plans, or unset it\n"]
    assert not (tmp_path / "plan.json").exists()


ALREADY = re.compile(r"already applied: at revision \d+ every key holds what the plan writes; nothing was written")


def test_plan_applied_again_is_reported_already_applied(keyloom_sync, tmp_path, endpoint, clean_store):
    clean_store.put("/svc/a", "old")
    clean_store.put("/svc/gone", "g")
    save_plan(keyloom_sync, tmp_path, endpoint, "svc:\n  a: new\n  b: 2\n", "-prefix", "/svc", "-prune")
    r = apply(keyloom_sync, tmp_path, endpoint)
    assert (r.status, r.err) == (0, "")
    applied = store_contents(clean_store)
    assert applied == {"/svc/a": "new", "/svc/b": "2"}
    # A retry of the same job: every key holds the plan's value, each has moved since it was read.
    for args, status in (([], 0), (["-dry-run"], 0)):
        r = apply(keyloom_sync, tmp_path, endpoint, *args)
        assert (r.status, r.err) == (status, "")
        assert ALREADY.fullmatch(r.stdout.decode().splitlines()[-1]), r.stdout
    r = apply(keyloom_sync, tmp_path, endpoint, "-json")
    document = json.loads(r.stdout)
    assert (r.status, document["outcome"], document["in_sync"]) == (0, "already_applied", True)
    assert store_contents(clean_store) == applied
    # One key no longer as the plan left it: the plan is stale again, and nothing is written.
    clean_store.put("/svc/gone", "back")
    r = apply(keyloom_sync, tmp_path, endpoint)
    assert r.status == 2
    assert r.panic_lines()[0].startswith("panic: the saved plan is stale: 3 keys moved since it was read at revision ")
    assert store_contents(clean_store) == {**applied, "/svc/gone": "back"}
