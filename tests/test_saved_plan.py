"""keyloom-sync's saved plans read back strictly, against a real etcd: a plan is bound to the cluster
it was read from, holds only what keyloom-sync could have planned whatever its checksum says, is
sealed with KEYLOOM_SYNC_PLAN_KEY when that is set, and a plan whose result the store holds already
is reported applied. The store is checked with python3-etcd3, cluster ids with etcdctl."""
import hashlib
import hmac
import json
import re
import shutil
import subprocess

import pytest

from conftest import store_contents
from etcd_cluster import wait_until
from etcd_procs import Member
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
            f'"modRevision":{meta.mod_revision},"createRevision":{meta.create_revision},"version":{meta.version}}}')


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


@pytest.fixture
def member():
    """A one-member etcd of the test's own, which the test may restore from a snapshot."""
    m = Member()
    yield m
    m.stop()


def restore_snapshot(member, snapshot):
    """Stops the member, restores `snapshot` into its data directory with the cluster's own
    parameters (the same name, peer URLs and token, so the same cluster id) and starts it again."""
    argv = list(member.proc.args)
    peer = argv[argv.index("--initial-advertise-peer-urls") + 1]
    member.proc.terminate()
    member.proc.wait(timeout=30)
    shutil.rmtree(member.data_dir)
    subprocess.run(["etcdctl", "snapshot", "restore", snapshot, "--name", "m", "--initial-cluster", f"m={peer}",
                    "--initial-cluster-token", "etcd-cluster", "--initial-advertise-peer-urls", peer,
                    "--data-dir", member.data_dir], check=True, capture_output=True,
                   env={"PATH": "/usr/bin:/bin", "ETCDCTL_API": "3"})
    with open(member.log_path, "ab") as log:
        member.proc = subprocess.Popen(argv, cwd=member.dir, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    wait_until(lambda: member.ctl("endpoint", "health", timeout=15).returncode == 0, 60, "the restored member")


def mod_revision(member, key):
    out = member.ctl("get", key, "-w", "json").stdout
    return json.loads(out)["kvs"][0]["mod_revision"]


# A store restored from a snapshot goes back in revisions, and a new write can land on the very mod
# revision the plan read: the plan compares the value it read too, and refuses as stale.
def assert_rewritten_at_the_revision_read(keyloom_sync, tmp_path, member, revision):
    """The saved plan's dry run and apply are both refused as stale, /svc/a named as rewritten at `revision`."""
    for args in (["-dry-run"], []):
        r = apply(keyloom_sync, tmp_path, member.endpoint, *args)
        assert r.status == 2
        assert r.panic_lines() == [f"panic: the saved plan is stale: 1 key moved since it was read at revision "
                                   f"{revision} (/svc/a was rewritten at the revision the plan read); nothing was "
                                   "written\n"]


def test_a_rewrite_at_the_revision_read_makes_the_plan_stale(keyloom_sync, tmp_path, member):
    member.ctl("put", "/svc/a", "v1")
    snapshot = str(tmp_path / "snap.db")
    assert member.ctl("snapshot", "save", snapshot).returncode == 0
    member.ctl("put", "/svc/a", "v2")
    planned = mod_revision(member, "/svc/a")
    cluster = cluster_id(member.endpoint)
    save_plan(keyloom_sync, tmp_path, member.endpoint, "svc:\n  a: w\n")
    restore_snapshot(member, snapshot)
    member.ctl("put", "/svc/a", "v3")
    assert (cluster_id(member.endpoint), mod_revision(member, "/svc/a")) == (cluster, planned)
    assert_rewritten_at_the_revision_read(keyloom_sync, tmp_path, member, planned)
    assert member.ctl("get", "/svc/a", "--print-value-only").stdout.strip() == b"v3"


def key_history(member, key):
    """The key's (mod revision, create revision, version) as the store holds them."""
    kv = json.loads(member.ctl("get", key, "-w", "json").stdout)["kvs"][0]
    return kv["mod_revision"], kv["create_revision"], kv["version"]


# After a restore, the key can come back with the value and the mod revision the plan read but
# another history: created anew, or written fewer times. The plan records the create revision and
# version it read and refuses as stale. Each case: the writes before the plan, then after the restore
# (key and value), the restore going back to before the first of them.
@pytest.mark.parametrize("before, after", [
    # Written twice (version 2); then created again one revision later (version 1).
    ([("/svc/a", "x"), ("/svc/a", "x")], [("/other/b", "y"), ("/svc/a", "x")]),
    # Written three times (version 3); then twice, with another key between (version 2).
    ([("/svc/a", "x"), ("/svc/a", "x"), ("/svc/a", "x")], [("/svc/a", "x"), ("/other/b", "y"), ("/svc/a", "x")]),
], ids=["created-again", "written-fewer-times"])
def test_another_history_at_the_revision_read_makes_the_plan_stale(keyloom_sync, tmp_path, member, before, after):
    member.ctl("put", "/other/start", "s")
    snapshot = str(tmp_path / "snap.db")
    assert member.ctl("snapshot", "save", snapshot).returncode == 0
    for key, value in before:
        member.ctl("put", key, value)
    planned = key_history(member, "/svc/a")
    save_plan(keyloom_sync, tmp_path, member.endpoint, "svc:\n  a: w\n")
    restore_snapshot(member, snapshot)
    for key, value in after:
        member.ctl("put", key, value)
    now = key_history(member, "/svc/a")
    assert now[0] == planned[0] and now != planned
    assert member.ctl("get", "/svc/a", "--print-value-only").stdout.strip() == b"x"
    assert_rewritten_at_the_revision_read(keyloom_sync, tmp_path, member, planned[0])
    assert member.ctl("get", "/svc/a", "--print-value-only").stdout.strip() == b"x"


def resealed_with_checksum(text):
    """A sealed plan altered, its seal replaced by a recomputed checksum."""
    body = text[:text.rindex('"seal":"')].replace('"value":"1"', '"value":"2"')
    return with_checksum(body)


# An apply job that requires a seal refuses every plan it cannot check against one, also with
# KEYLOOM_SYNC_PLAN_KEY unset in that job: a plan never sealed, and a sealed plan whose seal was
# replaced by a recomputed checksum. Asked by the option or by the variable.
@pytest.mark.parametrize("require", [("-require-seal",), ("KEYLOOM_SYNC_REQUIRE_SEAL=1",),
                                     ("KEYLOOM_SYNC_REQUIRE_SEAL=true",)], ids=["option", "variable", "true"])
def test_an_apply_job_can_require_a_seal(keyloom_sync, tmp_path, endpoint, clean_store, monkeypatch, require):
    refused = ("panic: plan plan.json is not sealed, and -require-seal (or KEYLOOM_SYNC_REQUIRE_SEAL) requires a "
               "sealed plan: seal plans with KEYLOOM_SYNC_PLAN_KEY and set the same key here; nothing was written\n")
    unsealed = save_plan(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n")
    monkeypatch.setenv(KEY_VARIABLE, "k1")
    sealed = save_plan(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n")
    monkeypatch.delenv(KEY_VARIABLE)
    args = [a for a in require if a.startswith("-")]
    for a in require:
        if "=" in a:
            monkeypatch.setenv(*a.split("=", 1))
    for text in (unsealed, resealed_with_checksum(sealed)):
        (tmp_path / "plan.json").write_text(text)
        for run_args in (["-dry-run"], []):
            r = apply(keyloom_sync, tmp_path, endpoint, *run_args, *args)
            assert (r.status, r.stdout, r.err) == (2, b"", refused)
    # A plan job that requires a seal refuses to save one without the key.
    r = run_sync(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n", "-out", "plan.json", *args)
    assert (r.status, r.stdout) == (2, b"")
    assert r.panic_lines() == ["panic: -require-seal (or KEYLOOM_SYNC_REQUIRE_SEAL) requires sealed plans, and "
                               "KEYLOOM_SYNC_PLAN_KEY is not set: set it to the key that seals them; nothing was "
                               "saved\n"]
    assert store_contents(clean_store) == {}
    (tmp_path / "plan.json").write_text(sealed)
    monkeypatch.setenv(KEY_VARIABLE, "k1")
    r = apply(keyloom_sync, tmp_path, endpoint, *args)
    assert (r.status, r.err) == (0, "")
    assert store_contents(clean_store) == {"/svc/a": "1"}


def test_a_bad_require_seal_variable_is_refused(keyloom_sync, tmp_path, endpoint, clean_store, monkeypatch):
    save_plan(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n")
    monkeypatch.setenv("KEYLOOM_SYNC_REQUIRE_SEAL", "yes")
    r = apply(keyloom_sync, tmp_path, endpoint)
    assert (r.status, r.err) == (2, 'panic: KEYLOOM_SYNC_REQUIRE_SEAL is "yes": set it to 1 or true to require sealed '
                                    "plans, or 0 or false\n")
    assert store_contents(clean_store) == {}


# After a -prune plan is applied, "in_sync" says whether the scope matches: keys created in it since
# the plan was read are named, with a word to plan again; without them it is true.
def test_in_sync_after_a_prune_plan_is_checked(keyloom_sync, tmp_path, endpoint, clean_store):
    clean_store.put("/pp/old", "x")
    save_plan(keyloom_sync, tmp_path, endpoint, "pp:\n  a: 1\n", "-prefix", "/pp", "-prune")
    clean_store.put("/pp/intruder", "i")
    r = apply(keyloom_sync, tmp_path, endpoint, "-json")
    document = json.loads(r.stdout)
    assert (r.status, document["outcome"], document["in_sync"]) == (0, "applied", False), r.stdout
    assert document["changed_since_plan"] == ["/pp/intruder"]
    r = run_sync(keyloom_sync, tmp_path, endpoint, "pp:\n  a: 1\n", "-prefix", "/pp", "-prune", "-dry-run")
    assert r.stdout.decode().splitlines()[0] == "- /pp/intruder"
    save_plan(keyloom_sync, tmp_path, endpoint, "pp:\n  a: 2\n", "-prefix", "/pp", "-prune")
    clean_store.put("/pp/late", "l")
    r = apply(keyloom_sync, tmp_path, endpoint)
    assert (r.status, r.err) == (0, "")
    assert r.stdout.decode().splitlines()[-1] == ("not in sync: 1 key of the scope was created or changed since the "
                                                  "plan was read (/pp/late); plan again to see what the files want now")
    save_plan(keyloom_sync, tmp_path, endpoint, "pp:\n  a: 3\n", "-prefix", "/pp", "-prune")
    r = apply(keyloom_sync, tmp_path, endpoint, "-json")
    document = json.loads(r.stdout)
    assert (document["outcome"], document["in_sync"], "changed_since_plan" in document) == ("applied", True, False)
    assert store_contents(clean_store) == {"/pp/a": "3"}
