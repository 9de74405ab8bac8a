"""keyloom-sync's safe defaults against a real etcd: nothing but options, the owned scope as a key
path, refused plans, entries without a value, a plan that cannot be shown, transactions sized as
sent, answers lost or late, several files. The store is checked with python3-etcd3."""
import json
import subprocess

import grpc
import pytest

from conftest import SYNC_BIN, store_contents
from test_sync import LOCK_TXNS, proxy_to, put_all, run_sync  # noqa: F401 (proxy_to is a fixture)

STORED = {b"/r/a": b"1", b"/r/b": b"2", b"/r/c": b"3", b"/x-staging/a": b"s", b"/x": b"x"}


@pytest.mark.parametrize("args, message", [
    (["-file", "boot.yml", "other.yml", "-dry-run"],
     'argument "other.yml" is not an option: keyloom-sync takes only options (several files: -file a.yml -file b.yml)'),
    (["-file", "boot.yml", "plan", "-dry-run"], 'argument "plan" is not an option'),
    (["-dry-run", "--", "boot.yml"], 'argument "boot.yml" is not an option'),
    (["-prefix", "", "-prune"], 'flag -prune needs a -prefix that names part of the store: "" names all of it'),
    (["-prefix", "/", "-prune"], 'flag -prune needs a -prefix that names part of the store: "/" names all of it'),
    (["-prune", "-prefix", "//"], 'flag -prune needs a -prefix that names part of the store: "//" names all of it'),
    (["-file", "-", "-file", "-"], "flag -file names - (standard input) more than once: it can be read only once"),
    (["-watch", "-file", "-"], "flag -watch cannot watch standard input (-file -): name the files"),
    (["-max-deletes", "-1"], 'invalid value "-1" for flag -max-deletes: not a whole number from 0 up'),
    (["-max-deletes", "some"], 'invalid value "some" for flag -max-deletes: not a whole number from 0 up'),
])
def test_option_slips_are_refused_before_anything_is_read(keyloom_sync, tmp_path, endpoint, clean_store, args,
                                                          message):
    put_all(clean_store, STORED)
    (tmp_path / "boot.yml").write_text("q: 1\n")
    r = keyloom_sync("-etcd", endpoint, *args, cwd=tmp_path)
    assert (r.status, r.stdout) == (2, b"")
    assert r.err.startswith(message) and "\nUsage of " in r.err, r.err
    assert store_contents(clean_store, raw=True) == STORED


# Each case: the file, the options, the status, the report (or the keys left when it applies).
@pytest.mark.parametrize("text, args, status, outcome", [
    ("", ["-prefix", "/r/", "-prune"], 2,
     "the plan deletes 3 keys while the files write none (give -allow-empty to apply such a plan); nothing was written"),
    ("# only a comment\n", ["-prefix", "/r", "-prune", "-dry-run"], 2, "the plan deletes 3 keys while the files write none"),
    ("", ["-prefix", "/r/", "-prune", "-allow-empty"], 0, {b"/x-staging/a", b"/x"}),
    ("r:\n  a: 1\n", ["-prefix", "/r", "-prune", "-max-deletes", "1"], 2,
     "the plan deletes 2 keys, more than -max-deletes 1 allows; nothing was written"),
    ("r:\n  a: 1\n", ["-prefix", "/r", "-prune", "-max-deletes", "1", "-dry-run"], 2,
     "the plan deletes 2 keys, more than -max-deletes 1 allows"),
    ("r:\n  a: 1\n", ["-prefix", "/r", "-prune", "-max-deletes", "2"], 0, {b"/r/a", b"/x-staging/a", b"/x"}),
    # /x owns /x and what lies below /x/, never /x-staging; /x/ owns only what lies below /x/.
    ("x: x\n", ["-prefix", "/x", "-prune", "-allow-empty"], 0, set(STORED)),
    ("q: 1\n", ["-prefix", "/x", "-prune"], 0, set(STORED) - {b"/x"} | {b"/q"}),
    ("q: 1\n", ["-prefix", "/x/", "-prune"], 0, set(STORED) | {b"/q"}),
])
def test_plans_that_delete_by_accident_are_refused(keyloom_sync, tmp_path, endpoint, clean_store, text, args, status,
                                                   outcome):
    put_all(clean_store, STORED)
    r = run_sync(keyloom_sync, tmp_path, endpoint, text, *args)
    assert r.status == status, r.err
    if status == 2:
        assert r.panic_lines()[0].startswith("panic: " + outcome), r.err
        assert store_contents(clean_store, raw=True) == STORED
    else:
        assert set(store_contents(clean_store, raw=True)) == outcome


WITHOUT_VALUES = """r:
  a: 1
  support_email:
    ops@example.org
  allowed_origins: [https://a.example, https://b.example]
  base: &b 1
  copy: *b
"""


def test_entries_without_a_value_are_kept_and_named(keyloom_sync, tmp_path, endpoint, clean_store):
    put_all(clean_store, {b"/r/a": b"1", b"/r/support_email": b"ops@example.org", b"/r/allowed_origins/0": b"a",
                          b"/r/allowed_origins/1/x": b"b", b"/r/copy": b"1", b"/r/gone": b"g"})
    r = run_sync(keyloom_sync, tmp_path, endpoint, WITHOUT_VALUES, "-prefix", "/r", "-prune", "-dry-run")
    assert r.status == 1
    assert r.err.splitlines() == [
        "warning: boot.yml:3: /r/support_email gets no value: its value starts on a later line; "
        "it and the keys below it are never pruned",
        "warning: boot.yml:5: /r/allowed_origins gets no value: its value is a sequence; "
        "it and the keys below it are never pruned",
        "warning: boot.yml:7: /r/copy gets no value: its value is an alias; it and the keys below it are never pruned",
    ]
    assert r.stdout.decode().splitlines() == [
        '+ /r/base = "1"',
        "- /r/allowed_origins/0 (kept: boot.yml:5 names /r/allowed_origins without a value)",
        "- /r/allowed_origins/1/x (kept: boot.yml:5 names /r/allowed_origins without a value)",
        "- /r/copy (kept: boot.yml:7 names /r/copy without a value)",
        "- /r/gone",
        "- /r/support_email (kept: boot.yml:3 names /r/support_email without a value)",
        "1 to add, 0 to change, 1 to delete, 1 unchanged, 4 kept (not in the file)",
    ]
    r = run_sync(keyloom_sync, tmp_path, endpoint, WITHOUT_VALUES, "-prefix", "/r", "-prune", "-json")
    assert r.status == 0
    document = json.loads(r.stdout)
    assert len(document["warnings"]) == 3 and document["warnings"][0].startswith("warning: boot.yml:3: ")
    assert {c["key"]: c.get("reason") for c in document["changes"] if c["action"] == "keep"}["/r/copy"] == \
        "boot.yml:7 names /r/copy without a value"
    assert b"/r/gone" not in store_contents(clean_store, raw=True)
    assert len(store_contents(clean_store)) == 6


def test_a_plan_that_cannot_be_shown_is_not_applied(tmp_path, endpoint, clean_store):
    (tmp_path / "boot.yml").write_text("r:\n  a: changed\n")
    put_all(clean_store, STORED)
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([SYNC_BIN, "-etcd", endpoint, "-file", "boot.yml"], cwd=tmp_path, stdout=full,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
    assert (proc.returncode, proc.stderr) == (2, b"panic: write standard output: no space left on device\n")
    assert store_contents(clean_store, raw=True) == STORED


def test_transactions_are_sized_as_sent(keyloom_sync, tmp_path, endpoint, clean_store):
    # Keys of ~2.9 KB go three times into each write (compare, put, read), besides 8 KB values.
    segment = "k" * 950
    text = "t:\n" + "".join(f"  {segment}{i}:\n    {segment}:\n      {segment}: {'v' * 8000}\n" for i in range(128))
    r = run_sync(keyloom_sync, tmp_path, endpoint, text)
    assert (r.status, r.err) == (0, "")
    assert r.stdout.decode().splitlines()[-1] == "applied 128 changes in 2 transactions"
    assert len(store_contents(clean_store)) == 128


def test_a_write_larger_than_the_store_takes_is_named(keyloom_sync, tmp_path, endpoint, clean_store):
    text = "small: 1\nbig: " + "v" * 1_600_000 + "\n"
    r = run_sync(keyloom_sync, tmp_path, endpoint, text)
    assert r.status == 2
    assert r.panic_lines()[0] == ("panic: /big: the write of 1600040 bytes is more than the store takes in one "
                                  "request (etcdserver: request is too large)\n")
    assert r.panic_lines()[1] == "1 of 2 changes is in the store as planned (1 transaction applied); each transaction is all or nothing\n"
    assert store_contents(clean_store) == {"/small": "1"}


LOST = "s:\n  a: new\n  b: 2\n  c: 3\n"
LOST_STORED = {b"/s/a": b"old", b"/s/b": b"1"}
LOST_WANTED = {b"/s/a": b"new", b"/s/b": b"2", b"/s/c": b"3"}


def late(seconds):
    return lambda store, context: __import__("time").sleep(seconds)


def lost(store, context):
    context.abort(grpc.StatusCode.UNAVAILABLE, "connection reset")


# Each case: what another client does before the first transaction reaches the store, what happens
# to the store's answer, the status, and the report's lines or the last line of the plan's output.
@pytest.mark.parametrize("before, after, status, report", [
    (None, late(1.5), 0, "applied 3 changes in 1 transaction"),
    (None, lost, 0, "applied 3 changes in 1 transaction"),
    (None, lambda store, context: (store.put("/s/b", "theirs"), late(1.5)(store, context)), 2,
     ["/s/b was changed in the store by another writer after the plan read it at revision",
      "2 of 3 changes are in the store as planned (0 transactions applied); each transaction is all or nothing"]),
    (lambda store: store.put("/s/a", "theirs"), lost, 2,
     ["/s/a was changed in the store by another writer after the plan read it at revision",
      "0 of 3 changes are in the store as planned (0 transactions applied); each transaction is all or nothing"]),
    (lambda store: store.put("/s/a", "new"), None, 2,
     ["/s/a was changed in the store by another writer after the plan read it at revision",
      "1 of 3 changes is in the store as planned (0 transactions applied); each transaction is all or nothing"]),
])
def test_a_lost_or_late_answer_is_settled_by_reading_the_keys(keyloom_sync, tmp_path, clean_store, proxy_to, before,
                                                              after, status, report):
    put_all(clean_store, LOST_STORED)

    def before_hook(method, number):
        if before and method == "/etcdserverpb.KV/Txn" and number == LOCK_TXNS:
            before(clean_store)

    def after_hook(method, number, context):
        if after and method == "/etcdserverpb.KV/Txn" and number == LOCK_TXNS:
            after(clean_store, context)
    proxy = proxy_to(before_hook, after_hook)
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, LOST, "-timeout", "1s")
    assert r.status == status, r.err
    if status == 0:
        assert r.stdout.decode().splitlines()[-1] == report
        assert store_contents(clean_store, raw=True) == LOST_WANTED
    else:
        lines = r.panic_lines()
        assert lines[0].startswith("panic: " + report[0]), r.err
        assert lines[1:] == [report[1] + "\n"]


def test_a_transaction_answer_without_its_reads_is_an_error(keyloom_sync, tmp_path, clean_store, proxy_to):
    put_all(clean_store, LOST_STORED)

    def after_hook(method, number, context):
        # An empty TxnResponse: the guard did not hold, and not one read of the keys came back.
        if method == "/etcdserverpb.KV/Txn" and number == LOCK_TXNS:
            return b""
    proxy = proxy_to(None, after_hook)
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, LOST)
    assert r.status == 2
    assert r.panic_lines()[0].startswith("panic: the store answered a transaction of "), r.err
    assert r.panic_lines()[0].endswith(" reads with 0\n"), r.err


def test_one_change_is_counted_in_the_singular(keyloom_sync, tmp_path, clean_store, proxy_to):
    put_all(clean_store, {b"/s/a": b"old"})
    proxy = proxy_to(lambda method, number: method.endswith("/Txn") and clean_store.put("/s/a", "theirs"))
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, "s:\n  a: new\n", "-json")
    assert r.status == 2
    assert r.panic_lines()[1:] == ["0 of 1 change is in the store as planned (0 transactions applied); each transaction is all or nothing\n"]
    document = json.loads(r.stdout)
    assert (document["outcome"], document["in_sync"], document["applied"]) == \
        ("failed", False, {"transactions": 0, "changes": 0})


# Several files: each read as provisioning reads it, their union wanted. Each case: the files (None
# for standard input's place), what standard input holds, the status, and the store or the report.
@pytest.mark.parametrize("files, stdin, status, outcome", [
    ({"a.yml": "s:\n  a: 1\n  b: 2\n", "b.yml": "s:\n  b: 2\n  c: 3\n"}, None, 0,
     {"/s/a": "1", "/s/b": "2", "/s/c": "3"}),
    ({"a.yml": "s:\n  a: 1\n  a: 0\n", "-": None, "c.yml": "t: 3\ns:\n  a: 0\n"}, "u: 2\n", 0,
     {"/s/a": "0", "/u": "2", "/t": "3"}),
    ({"-": None}, "s:\n  a: 1\n", 0, {"/s/a": "1"}),
    ({"a.yml": "s:\n  a: 1\n  b: 2\n", "b.yml": "x: 1\ns:\n  b: 3\n"}, None, 2,
     'panic: /s/b has two values: "2" at a.yml:3 and "3" at b.yml:3\n'),
    ({"a.yml": "s:\n  a: 1\n", "b.yml": "s: [1\n"}, None, 2,
     "panic: b.yml: yaml: line 1: did not find expected ',' or ']'\n"),
    ({"a.yml": "s:\n  a: 1\n", "b.yml": None}, None, 2, "panic: open b.yml: no such file or directory\n"),
])
def test_several_files_and_standard_input(tmp_path, endpoint, clean_store, files, stdin, status, outcome):
    args = []
    for name, text in files.items():
        if text is not None:
            (tmp_path / name).write_text(text)
        args += ["-file", name]
    proc = subprocess.run([SYNC_BIN, "-etcd", endpoint, *args], cwd=tmp_path, capture_output=True,
                          input=(stdin or "").encode(), timeout=60)
    assert proc.returncode == status, proc.stderr
    if status == 0:
        assert store_contents(clean_store) == outcome
    else:
        assert (proc.stdout, proc.stderr.decode()) == (b"", outcome)
        assert store_contents(clean_store) == {}
