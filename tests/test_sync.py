"""keyloom-sync against a real etcd: the plan it shows, what it applies, and how it refuses to overwrite
what another client changed after the plan was read. The store is checked with python3-etcd3."""
import base64
import json
import os
import pty
import random
import subprocess

import pytest

from conftest import SYNC_BIN, USAGE, store_contents
from etcd_procs import Member
from etcd_proxy import EtcdProxy
from test_roundtrip import random_key, random_value

BOOT = """svc:
  name: new
  same: 1
  dup: first
  a/b: |
    line1
    line2
  ctl: "\\e[31m"
  bin: x
  dup: second
"""
# The store before each run: values to change, one to keep, keys only the store has (one beside
# /svc/ that shares its bytes), and a value that is not UTF-8.
STORED = {b"/svc/name": b"old", b"/svc/same": b"1", b"/svc/bin": b"\xff\xfe", b"/svc/gone": b"g",
          b"/svcx": b"beside", b"/other": b"o"}
# What the file wants, in walk order.
WANTED = {b"/svc/name": b"new", b"/svc/same": b"1", b"/svc/dup": b"second", b"/svc/a/b": b"line1\nline2\n",
          b"/svc/ctl": b"\x1b[31m", b"/svc/bin": b"x"}
FILE_LINES = ['~ /svc/name: "old" → "new"', '+ /svc/dup = "second"', '+ /svc/a/b = "line1\\nline2\\n"',
              '+ /svc/ctl = "\\x1B[31m"', '~ /svc/bin: "\\xFF\\xFE" → "x"']


def put_all(store, pairs):
    for key, value in pairs.items():
        store.put(key, value)


def run_sync(keyloom_sync, tmp_path, endpoint, text, *args):
    (tmp_path / "boot.yml").write_text(text)
    return keyloom_sync("-etcd", endpoint, "-file", "boot.yml", *args, cwd=tmp_path)


# Each case: the options, the lines after the file's own, the summary and the status of a dry run.
@pytest.mark.parametrize("args, store_lines, summary", [
    ([], [], "3 to add, 2 to change, 0 to delete, 1 unchanged"),
    (["-prefix", "/svc"], ["- /svc/gone (kept, not in the file)", "- /svcx (kept, not in the file)"],
     "3 to add, 2 to change, 0 to delete, 1 unchanged"),
    (["-prefix", "/svc/", "-prune"], ["- /svc/gone"], "3 to add, 2 to change, 1 to delete, 1 unchanged"),
    (["-prefix", "/svc", "-prune"], ["- /svc/gone", "- /svcx"], "3 to add, 2 to change, 2 to delete, 1 unchanged"),
])
def test_dry_run_shows_the_plan_and_writes_nothing(keyloom_sync, tmp_path, endpoint, clean_store, args, store_lines,
                                                   summary):
    put_all(clean_store, STORED)
    r = run_sync(keyloom_sync, tmp_path, endpoint, BOOT, "-dry-run", *args)
    assert (r.status, r.err) == (1, "")
    assert r.stdout.decode().splitlines() == FILE_LINES + store_lines + [summary]
    assert store_contents(clean_store, raw=True) == STORED


@pytest.mark.parametrize("args, removed", [
    ([], set()),
    (["-prefix", "/svc"], set()),
    (["-prefix", "/svc/", "-prune"], {b"/svc/gone"}),
    (["-prefix", "/svc", "-prune"], {b"/svc/gone", b"/svcx"}),
])
def test_apply_writes_exactly_the_plan(keyloom_sync, tmp_path, endpoint, clean_store, args, removed):
    put_all(clean_store, STORED)
    r = run_sync(keyloom_sync, tmp_path, endpoint, BOOT, *args)
    assert (r.status, r.err) == (0, "")
    changes = 5 + len(removed)
    assert r.stdout.decode().splitlines()[-1] == f"applied {changes} changes in 1 transaction"
    expected = {k: v for k, v in STORED.items() if k not in removed}
    expected.update(WANTED)
    assert store_contents(clean_store, raw=True) == expected
    # Applied once, the plan is empty.
    r = run_sync(keyloom_sync, tmp_path, endpoint, BOOT, "-dry-run", *args)
    assert (r.status, r.err) == (0, "")
    assert r.stdout.decode().splitlines()[-1] == "in sync"


def test_json_document(keyloom_sync, tmp_path, endpoint, clean_store):
    put_all(clean_store, STORED)
    r = run_sync(keyloom_sync, tmp_path, endpoint, BOOT, "-dry-run", "-json", "-prefix", "/svc/", "-prune")
    assert (r.status, r.err) == (1, "")
    document = json.loads(r.stdout)
    assert document["dry_run"] is True and document["in_sync"] is False
    assert document["revision"] > 0
    assert document["changes"] == [
        {"action": "change", "key": "/svc/name", "old": "old", "value": "new"},
        {"action": "add", "key": "/svc/dup", "value": "second"},
        {"action": "add", "key": "/svc/a/b", "value": "line1\nline2\n"},
        {"action": "add", "key": "/svc/ctl", "value": "\x1b[31m"},
        {"action": "change", "key": "/svc/bin", "old": {"base64": base64.b64encode(b"\xff\xfe").decode()},
         "value": "x"},
        {"action": "delete", "key": "/svc/gone", "old": "g"},
    ]
    assert (document["add"], document["change"], document["delete"], document["keep"], document["unchanged"]) == \
        (3, 2, 1, 0, 1)

    r = run_sync(keyloom_sync, tmp_path, endpoint, BOOT, "-json", "-prefix", "/svc/", "-prune")
    assert (r.status, r.err) == (0, "")
    document = json.loads(r.stdout)
    assert document["applied"] == {"transactions": 1, "changes": 6}
    assert "error" not in document


def on_a_terminal(tmp_path, endpoint, env):
    """keyloom-sync -dry-run of "a: 1" with a terminal as standard output: what the terminal got."""
    (tmp_path / "boot.yml").write_text("a: 1\n")
    main, side = pty.openpty()
    try:
        proc = subprocess.run([SYNC_BIN, "-etcd", endpoint, "-file", "boot.yml", "-dry-run"], cwd=tmp_path,
                              stdout=side, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, timeout=60)
        os.close(side)
        assert proc.returncode == 1, proc.stderr
        out = b""
        while True:
            try:
                chunk = os.read(main, 4096)
            except OSError:  # the terminal's other side is closed: all was read
                break
            if not chunk:
                break
            out += chunk
        return out.replace(b"\r\n", b"\n")
    finally:
        os.close(main)


# Colour only on a terminal, and never when NO_COLOR is set (to anything but the empty text).
@pytest.mark.parametrize("terminal, no_color, coloured", [
    (False, None, False), (True, None, True), (True, "", True), (True, "1", False),
])
def test_colour_only_on_a_terminal_without_no_color(keyloom_sync, tmp_path, endpoint, clean_store, terminal, no_color,
                                                    coloured):
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    if no_color is not None:
        env["NO_COLOR"] = no_color
    if terminal:
        out = on_a_terminal(tmp_path, endpoint, env)
    else:
        out = run_sync(keyloom_sync, tmp_path, endpoint, "a: 1\n", "-dry-run").stdout
    plain = b'+ /a = "1"\n1 to add, 0 to change, 0 to delete, 0 unchanged\n'
    assert out == (b'\x1b[32m+ /a = "1"\x1b[0m\n1 to add, 0 to change, 0 to delete, 0 unchanged\n' if coloured else plain)


def test_large_values_are_cut_in_the_plan(keyloom_sync, tmp_path, endpoint, clean_store):
    r = run_sync(keyloom_sync, tmp_path, endpoint, "a: " + "x" * 100 + "\n", "-dry-run")
    assert r.stdout.decode().splitlines()[0] == '+ /a = "' + "x" * 60 + '…" (100 bytes)'


# ---------------------------------------------------------------------------------------------------
# Invariants over random bootstrap files: the files that exports of random key sets make.

def random_bootstrap(keyloom, tmp_path, endpoint, store, rng):
    """A random bootstrap file (an export of random pairs; the store is left empty) and what
    keyloom -file writes of it on an empty store."""
    pairs = {random_key(rng): random_value(rng) for _ in range(rng.randint(5, 60))}
    put_all(store, pairs)
    path = tmp_path / "boot.yml"
    r = keyloom("-etcd", endpoint, "-import", "-prefix", "", "-file", str(path), "-normalize=false")
    assert r.status == 0, r.err
    clear(store)
    r = keyloom("-etcd", endpoint, "-file", str(path))
    assert r.status == 0, r.err
    provisioned = store_contents(store, raw=True)
    return path, provisioned


def clear(store):
    store.delete_prefix(b"/")
    for _, meta in store.get_all():
        store.delete(meta.key)


def scrambled(rng, wanted):
    """A store that differs from `wanted`: some keys missing, some values changed, keys of its own
    (some beside the file's keys, sharing their bytes)."""
    state = {}
    for key, value in wanted.items():
        roll = rng.random()
        if roll < 0.3:
            continue
        state[key] = value + b"~" if roll < 0.6 else value
        if rng.random() < 0.2:
            state[key + rng.choice([b"x", b"/extra", b"-"])] = b"own"
    state[b"/zz-own"] = b"own"
    return state


@pytest.mark.parametrize("seed", range(6))
def test_sync_leaves_what_provisioning_leaves(keyloom, keyloom_sync, tmp_path, endpoint, clean_store, seed):
    rng = random.Random(seed)
    path, provisioned = random_bootstrap(keyloom, tmp_path, endpoint, clean_store, rng)
    # After provisioning, the store is in sync.
    r = keyloom_sync("-etcd", endpoint, "-file", str(path), "-dry-run")
    assert (r.status, r.err) == (0, ""), r.stdout[-2000:]

    # From any other state, sync leaves the file's keys as provisioning does and the rest alone.
    start = scrambled(rng, provisioned)
    clear(clean_store)
    put_all(clean_store, start)
    r = keyloom_sync("-etcd", endpoint, "-file", str(path))
    assert (r.status, r.err) == (0, "")
    assert store_contents(clean_store, raw=True) == {**start, **provisioned}
    r = keyloom_sync("-etcd", endpoint, "-file", str(path), "-dry-run")
    assert (r.status, r.err) == (0, "")

    # With an owned prefix and pruning, keys under it that the file lacks go; nothing else is touched.
    prefix = rng.choice(sorted(provisioned))[:rng.randint(1, 4)]
    clear(clean_store)
    put_all(clean_store, start)
    r = keyloom_sync("-etcd", endpoint, "-file", str(path), "-prefix", prefix, "-prune")
    assert (r.status, r.err) == (0, ""), prefix
    kept = {k: v for k, v in start.items() if not k.startswith(prefix) or k in provisioned}
    assert store_contents(clean_store, raw=True) == {**kept, **provisioned}
    r = keyloom_sync("-etcd", endpoint, "-file", str(path), "-prefix", prefix, "-prune", "-dry-run")
    assert (r.status, r.err) == (0, "")


# ---------------------------------------------------------------------------------------------------
# Another client between the plan's read and its write.

@pytest.fixture
def proxy_to(endpoint):
    proxies = []

    def start(before):
        proxies.append(EtcdProxy(endpoint, before))
        return proxies[-1]

    yield start
    for proxy in proxies:
        proxy.stop()


# An apply's first transaction takes its lock (a key put with its lease); the plan's come after it.
LOCK_TXNS = 1


# Each case: what the other client does just before the transaction, the key the report names and
# how it names what happened.
@pytest.mark.parametrize("act, key, what", [
    (lambda s: s.put("/svc/name", "theirs"), "/svc/name", "was changed"),
    (lambda s: s.put("/svc/dup", "theirs"), "/svc/dup", "was created"),
    (lambda s: s.delete("/svc/name"), "/svc/name", "was deleted"),
    (lambda s: s.delete("/svc/gone"), "/svc/gone", "was deleted"),
])
def test_a_key_changed_after_the_read_stops_the_run(keyloom_sync, tmp_path, clean_store, proxy_to, act, key, what):
    put_all(clean_store, STORED)

    def before(method, number):
        if method == "/etcdserverpb.KV/Txn" and number == LOCK_TXNS:
            act(clean_store)
    proxy = proxy_to(before)
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, BOOT, "-prefix", "/svc/", "-prune")
    assert r.status == 2
    theirs = store_contents(clean_store, raw=True)
    report = r.err.splitlines()
    assert report[0].startswith(f"panic: {key} {what} in the store after the plan read it at revision "), report
    assert report[0].endswith("; 0 of 6 changes applied in 0 transactions, the rest not; "
                              "run keyloom-sync again to see the new plan")
    assert report[1:] == ["0 of 6 changes were applied, in 0 transactions; each transaction is all or nothing"]
    # The transaction wrote nothing: the store holds what the other client left.
    expected = dict(STORED)
    act_on = {"was changed": b"theirs", "was created": b"theirs"}
    if what in act_on:
        expected[key.encode()] = act_on[what]
    else:
        del expected[key.encode()]
    assert theirs == expected
    # A rerun plans against the new state and applies it.
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, BOOT, "-prefix", "/svc/", "-prune")
    assert (r.status, r.err) == (0, "")
    assert store_contents(clean_store, raw=True) == {b"/svcx": b"beside", b"/other": b"o", **WANTED}


def test_transactions_before_a_conflict_stay_applied(keyloom_sync, tmp_path, clean_store, proxy_to):
    text = "big:\n" + "".join(f"  k{i:03d}: v{i}\n" for i in range(300))

    def before(method, number):
        if method == "/etcdserverpb.KV/Txn" and number == LOCK_TXNS + 1:
            clean_store.put("/big/k200", "theirs")
    proxy = proxy_to(before)
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, text, "-json")
    assert r.status == 2
    assert r.err.startswith("panic: /big/k200 was created in the store after the plan read it")
    # 127 writes a transaction: the lock's fence takes the 128th compare.
    assert "127 of 300 changes applied in 1 transaction, the rest not" in r.err
    document = json.loads(r.stdout)
    assert document["applied"] == {"transactions": 1, "changes": 127}
    assert document["error"].startswith("/big/k200 was created")
    stored = store_contents(clean_store)
    assert stored == {**{f"/big/k{i:03d}": f"v{i}" for i in range(127)}, "/big/k200": "theirs"}


# ---------------------------------------------------------------------------------------------------
# Transactions within the store's limits.

def test_many_changes_in_transactions_of_at_most_128(keyloom_sync, tmp_path, endpoint, clean_store, proxy_to):
    proxy = proxy_to(None)
    text = "t:\n" + "".join(f"  k{i}: v{i}\n" for i in range(300))
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, text)
    assert (r.status, r.err) == (0, "")
    assert r.stdout.decode().splitlines()[-1] == "applied 300 changes in 3 transactions"
    assert proxy.calls.count("/etcdserverpb.KV/Txn") == 3 + LOCK_TXNS
    assert len(store_contents(clean_store)) == 300


def test_large_values_split_transactions_by_size(keyloom_sync, tmp_path, endpoint, clean_store):
    # Three values of 600 KB: two fit under etcd's 1.5 MiB request limit, the third goes alone.
    text = "".join(f"v{i}: {chr(97 + i) * 600_000}\n" for i in range(3))
    r = run_sync(keyloom_sync, tmp_path, endpoint, text)
    assert (r.status, r.err) == (0, "")
    assert r.stdout.decode().splitlines()[-1] == "applied 3 changes in 2 transactions"
    assert store_contents(clean_store) == {f"/v{i}": chr(97 + i) * 600_000 for i in range(3)}


@pytest.fixture(scope="module")
def few_ops_member():
    """A member that takes at most 10 operations per transaction."""
    member = Member(flags=["--max-txn-ops=10"])
    yield member
    member.stop()


def test_smaller_transactions_when_the_store_takes_fewer_operations(keyloom_sync, tmp_path, few_ops_member):
    text = "t:\n" + "".join(f"  k{i}: v{i}\n" for i in range(50))
    r = run_sync(keyloom_sync, tmp_path, few_ops_member.host_port, text)
    assert (r.status, r.err) == (0, "")
    r = run_sync(keyloom_sync, tmp_path, few_ops_member.host_port, text, "-dry-run")
    assert (r.status, r.stdout.decode().splitlines()[-1]) == (0, "in sync")


# ---------------------------------------------------------------------------------------------------
# A restricted user, bad input.

@pytest.fixture(scope="module")
def users_member():
    """A member with authentication: root may do anything, alice may read every key under / and
    write only under /svc/."""
    member = Member()
    for args in [("user", "add", "root:R00t-pw"), ("user", "grant-role", "root", "root"), ("role", "add", "svc"),
                 ("role", "grant-permission", "svc", "--prefix=true", "readwrite", "/svc/"),
                 ("role", "grant-permission", "svc", "--prefix=true", "read", "/"),
                 ("user", "add", "alice:Al1ce-pw"), ("user", "grant-role", "alice", "svc"), ("auth", "enable")]:
        r = member.ctl(*args, user="root:R00t-pw" if args == ("auth", "enable") else None)
        assert r.returncode == 0, r.stderr
    yield member
    member.stop()


def test_permission_denied_writes_nothing_of_the_transaction(keyloom_sync, tmp_path, monkeypatch, users_member):
    monkeypatch.setenv("ETCDCTL_USER", "alice:Al1ce-pw")
    r = run_sync(keyloom_sync, tmp_path, users_member.host_port, "svc:\n  a: 1\n")
    assert (r.status, r.err) == (0, "")
    r = run_sync(keyloom_sync, tmp_path, users_member.host_port, "svc:\n  a: 2\n  b: 3\nother: 4\n")
    assert r.status == 2
    assert r.panic_lines()[0] == "panic: etcdserver: permission denied\n"
    got = users_member.ctl("get", "--prefix", "/", "--print-value-only=false", user="root:R00t-pw")
    assert got.stdout.decode().split() == ["/svc/a", "1"]


DEAD = "127.0.0.1:1"


@pytest.mark.parametrize("args, message", [
    (["-bogus"], "flag provided but not defined: -bogus"),
    (["-import"], "flag provided but not defined: -import"),
    (["-prune"], "flag -prune needs -prefix: only keys under a prefix the file owns are deleted"),
    (["-timeout", "soon"], 'invalid value "soon" for flag -timeout: parse error'),
    (["-dry-run=maybe"], 'invalid boolean value "maybe" for -dry-run: parse error'),
    (["-prefix"], "flag needs an argument: -prefix"),
])
def test_option_errors(keyloom_sync, tmp_path, args, message):
    r = keyloom_sync(*args, cwd=tmp_path)
    assert (r.status, r.stdout) == (2, b"")
    assert r.err.startswith(message + "\nUsage of ")
    assert "  -dry-run\n    \tShow the plan, write nothing\n" in r.err


# A file keyloom refuses is refused with the same report, before the store is asked.
@pytest.mark.parametrize("text, report", [
    (None, "open boot.yml: no such file or directory"),
    ("a: [1\n", "yaml: line 1: did not find expected ',' or ']'"),
])
def test_bad_files_are_refused_before_the_store_is_read(keyloom, keyloom_sync, tmp_path, text, report):
    if text is not None:
        (tmp_path / "boot.yml").write_text(text)
    for run in (keyloom, keyloom_sync):
        r = run("-etcd", DEAD, "-file", "boot.yml", "-timeout", "10s", cwd=tmp_path)
        assert (r.status, r.stdout, r.err) == (2, b"", f"panic: {report}\n")


def test_unreachable_store(keyloom_sync, tmp_path):
    r = run_sync(keyloom_sync, tmp_path, DEAD, "a: 1\n", "-timeout", "300ms")
    assert (r.status, r.stdout) == (2, b"")
    assert r.panic_lines() == ["panic: context deadline exceeded\n"]


def test_keyloom_is_unchanged_beside_it(keyloom):
    r = keyloom("-h")
    assert (r.status, r.err) == (0, USAGE.format(prog=r.err.split(":")[0][len("Usage of "):]))
