"""keyloom-sync against a real etcd: the plan it shows, what it applies, and how it refuses to overwrite
what another client changed after the plan was read. The store is checked with python3-etcd3."""
import base64
import json
import os
import pty
import random
import subprocess

import pytest

from conftest import SYNC_BIN, USAGE, run_keyloom, store_contents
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
    (["-prefix", "/svc"], ["- /svc/gone (kept, not in the file)"],
     "3 to add, 2 to change, 0 to delete, 1 unchanged, 1 kept (not in the file)"),
    (["-prefix", "/svc/", "-prune"], ["- /svc/gone"], "3 to add, 2 to change, 1 to delete, 1 unchanged"),
    # The scope is a key path: /svcx lies beside /svc, not below it.
    (["-prefix", "/svc", "-prune"], ["- /svc/gone"], "3 to add, 2 to change, 1 to delete, 1 unchanged"),
    (["-prefix", "/svcx", "-prune"], ["- /svcx"], "3 to add, 2 to change, 1 to delete, 1 unchanged"),
])
def test_dry_run_shows_the_plan_and_writes_nothing(keyloom_sync, tmp_path, endpoint, clean_store, args, store_lines,
                                                   summary):
    put_all(clean_store, STORED)
    r = run_sync(keyloom_sync, tmp_path, endpoint, BOOT, "-dry-run", *args)
    assert (r.status, r.err) == (1, "")
    assert r.stdout.decode().splitlines() == FILE_LINES + store_lines + [summary]
    assert store_contents(clean_store, raw=True) == STORED


# Each case: the options, the keys deleted, and the summary of a dry run after applying.
@pytest.mark.parametrize("args, removed, after", [
    ([], set(), "in sync"),
    (["-prefix", "/svc"], set(), "in sync, 1 kept (not in the file)"),
    (["-prefix", "/svc/", "-prune"], {b"/svc/gone"}, "in sync"),
    (["-prefix", "/svc", "-prune"], {b"/svc/gone"}, "in sync"),
    (["-prefix", "/svcx", "-prune"], {b"/svcx"}, "in sync"),
])
def test_apply_writes_exactly_the_plan(keyloom_sync, tmp_path, endpoint, clean_store, args, removed, after):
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
    assert r.stdout.decode().splitlines()[-1] == after


def test_json_document(keyloom_sync, tmp_path, endpoint, clean_store):
    put_all(clean_store, STORED)
    r = run_sync(keyloom_sync, tmp_path, endpoint, BOOT, "-dry-run", "-json", "-prefix", "/svc/", "-prune")
    assert (r.status, r.err) == (1, "")
    document = json.loads(r.stdout)
    assert document["dry_run"] is True and document["in_sync"] is False and document["outcome"] == "planned"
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
    assert (document["outcome"], document["in_sync"]) == ("applied", True)
    assert "error" not in document


def on_a_terminal(tmp_path, endpoint, env, *args):
    """keyloom-sync -dry-run of "a: 1" with a terminal as standard output: what the terminal got."""
    (tmp_path / "boot.yml").write_text("a: 1\n")
    main, side = pty.openpty()
    try:
        proc = subprocess.run([SYNC_BIN, "-etcd", endpoint, "-file", "boot.yml", "-dry-run", *args], cwd=tmp_path,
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


# By default (-color auto) colour only on a terminal, never when NO_COLOR is set (to anything but
# the empty text) or TERM is "dumb"; -color always and -color never decide alone.
@pytest.mark.parametrize("args, terminal, no_color, term, coloured", [
    ([], False, None, "xterm", False), ([], True, None, "xterm", True), ([], True, "", "xterm", True),
    ([], True, "1", "xterm", False), ([], True, None, "dumb", False), ([], True, None, None, True),
    (["-color", "auto"], True, None, "xterm", True), (["-color=auto"], False, None, "xterm", False),
    (["-color", "always"], False, None, "xterm", True), (["-color", "always"], False, "1", "dumb", True),
    (["-color", "always"], True, "1", "xterm", True),
    (["-color", "never"], True, None, "xterm", False), (["-color", "never"], False, None, "xterm", False),
])
def test_colour_only_on_a_terminal_without_no_color(tmp_path, endpoint, clean_store, args, terminal, no_color, term,
                                                    coloured):
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TERM")}
    if no_color is not None:
        env["NO_COLOR"] = no_color
    if term is not None:
        env["TERM"] = term
    if terminal:
        out = on_a_terminal(tmp_path, endpoint, env, *args)
    else:
        (tmp_path / "boot.yml").write_text("a: 1\n")
        out = subprocess.run([SYNC_BIN, "-etcd", endpoint, "-file", "boot.yml", "-dry-run", *args], cwd=tmp_path,
                             capture_output=True, stdin=subprocess.DEVNULL, env=env, timeout=60).stdout
    plain = b'+ /a = "1"\n1 to add, 0 to change, 0 to delete, 0 unchanged\n'
    assert out == (b'\x1b[32m+ /a = "1"\x1b[0m\n1 to add, 0 to change, 0 to delete, 0 unchanged\n' if coloured else plain)


def test_large_values_are_cut_in_the_plan(keyloom_sync, tmp_path, endpoint, clean_store):
    r = run_sync(keyloom_sync, tmp_path, endpoint, "a: " + "x" * 100 + "\n", "-dry-run")
    assert r.stdout.decode().splitlines()[0] == '+ /a = "' + "x" * 60 + '…" (100 bytes)'


X499 = "x" * 499
# A one-line JSON value changed near its start and near its end.
BLOB = '{"timeout":%s,"pad":"' + "p" * 200 + '","admin_token_ttl":%s}'
CERT = "-----BEGIN CERTIFICATE-----\n" + "".join(f"line{i:02}\n" for i in range(12)) + "-----END CERTIFICATE-----\n"


# Plan lines of one key under /t: the file's entry (YAML), what the store holds, the options, and the
# lines before the summary. Cut values show every place where they differ; -diff follows a change of a
# multi-line value by the diff of its lines, of a one-line value by the diff of its words; every
# character that hides or reorders text is escaped.
@pytest.mark.parametrize("entry, stored, args, lines", [
    (f'k: "{X499}b"', {b"/t/k": (X499 + "a").encode()}, [],
     ['~ /t/k: at byte 499: "…' + "x" * 20 + 'a" (500 bytes) → "…' + "x" * 20 + 'b" (500 bytes)']),
    (f'k: "{X499}"', {b"/t/k": (X499 + "!").encode()}, [],
     ['~ /t/k: at byte 499: "…' + "x" * 20 + '!" (500 bytes) → "…' + "x" * 20 + '" (499 bytes)']),
    ("k: |\n" + "".join("    " + line + "\n" for line in CERT.splitlines()),
     {b"/t/k": CERT.replace("line06", "LINE06").encode()}, ["-diff"],
     ['~ /t/k: at byte 70: "…ine03\\nline04\\nline05\\nLINE06\\nline07\\nline08\\nline09\\nline10\\nline1…" '
      '(138 bytes) → "…ine03\\nline04\\nline05\\nline06\\nline07\\nline08\\nline09\\nline10\\nline1…" (138 bytes)',
      "    @@ -5,7 +5,7 @@", "     line03", "     line04", "     line05", "    -LINE06", "    +line06",
      "     line07", "     line08", "     line09"]),
    ('k: "a\\nb"', {b"/t/k": b"a\nB"}, ["-diff"],
     ['~ /t/k: "a\\nB" → "a\\nb"', "    @@ -1,2 +1,2 @@", "     a", "    -B", "    \\ No newline at end of value",
      "    +b", "    \\ No newline at end of value"]),
    ('k: "a\\nb"', {b"/t/k": b"a\nB"}, [], ['~ /t/k: "a\\nB" → "a\\nb"']),
    (f"k: '{BLOB % (31, 999999)}'", {b"/t/k": (BLOB % (30, 3600)).encode()}, [],
     ['~ /t/k: at byte 12: "{\\"timeout\\":30,\\"pad\\":\\"' + "p" * 39 + '…" (246 bytes) → '
      '"{\\"timeout\\":31,\\"pad\\":\\"' + "p" * 39 + '…" (248 bytes)',
      '    at byte 241: "…\\",\\"admin_token_ttl\\":3600}" → "…\\",\\"admin_token_ttl\\":999999}"']),
    (f"k: '{BLOB % (31, 999999)}'", {b"/t/k": (BLOB % (30, 3600)).encode()}, ["-diff"],
     ['~ /t/k: at byte 12: "{\\"timeout\\":30,\\"pad\\":\\"' + "p" * 39 + '…" (246 bytes) → '
      '"{\\"timeout\\":31,\\"pad\\":\\"' + "p" * 39 + '…" (248 bytes)',
      '    at byte 241: "…\\",\\"admin_token_ttl\\":3600}" → "…\\",\\"admin_token_ttl\\":999999}"',
      '    {"timeout":[-30-]{+31+},"pad":"' + "p" * 12 + '…', '    …","admin_token_ttl":[-3600-]{+999999+}}']),
    ('k: "the quick fox"', {b"/t/k": b"the slow fox"}, ["-diff"],
     ['~ /t/k: "the slow fox" → "the quick fox"', "    the [-slow-]{+quick+} fox"]),
    ('"zw\\u200Bx": 1', {}, [], ['+ /t/zw\\u200Bx = "1"']),                       # Cf: zero width space
    ('k: "\\u061C1\\u00AD2\\U000E0041"', {}, [], ['+ /t/k = "\\u061C1\\xAD2\\U000E0041"']),  # Cf: bidi, soft hyphen, tag
    ('k: "1\\L2\\P"', {}, [], ['+ /t/k = "1\\u20282\\u2029"']),                 # Zl, Zp
    ('k: "\\x9B[2J\\x85"', {}, [], ['+ /t/k = "\\x9B[2J\\x85"']),                 # Cc: C1 controls
    ('k: "\\uE000\\U000F0001"', {}, [], ['+ /t/k = "\\uE000\\U000F0001"']),         # Co: private use
    ('k: "\\u0378\\uFFFF"', {}, [], ['+ /t/k = "\\u0378\\uFFFF"']),                 # Cn: unassigned, noncharacter
    ('k: "\\u3164\\uFE0F"', {}, [], ['+ /t/k = "\\u3164\\uFE0F"']),                 # default ignorable
    ('k: "é 漢 😀"', {}, [], ['+ /t/k = "é 漢 😀"']),
], ids=["cut, last byte", "cut, one longer", "diff of a certificate", "diff, no last LF", "no diff without -diff",
        "every difference of a cut value", "diff of the words of a cut value", "diff of words",
        "Cf in a key", "Cf", "Zl Zp", "Cc", "Co", "Cn", "ignorable", "visible"])
def test_plan_lines(keyloom_sync, tmp_path, endpoint, clean_store, entry, stored, args, lines):
    put_all(clean_store, stored)
    r = run_sync(keyloom_sync, tmp_path, endpoint, "t:\n  " + entry + "\n", "-dry-run", *args)
    assert (r.status, r.err) == (1, "")
    assert r.stdout.decode().splitlines()[:-1] == lines


def test_json_escapes_every_control(keyloom_sync, tmp_path, endpoint, clean_store):
    r = run_sync(keyloom_sync, tmp_path, endpoint, 'k: "\\e[2J\\x9B[2J\\x7F\\u200B"\n', "-dry-run", "-json")
    assert r.status == 1, r.err
    assert b'"value":"\\u001b[2J\\u009b[2J\\u007f\\u200b"' in r.stdout
    assert json.loads(r.stdout)["changes"][0]["value"] == "\x1b[2J\x9b[2J\x7f\u200b"


# -json and saved plans escape every character that plan lines escape (here a bidi override, a
# zero width space, a line separator and a tag beyond U+FFFF), and the saved plan still applies
# the exact bytes.
def test_json_and_saved_plans_escape_what_plan_lines_escape(keyloom_sync, tmp_path, endpoint, clean_store):
    value = "a\u202eb\u200bc\u2028d\U000E0041"
    escaped = b'"a\\u202eb\\u200bc\\u2028d\\udb40\\udc41"'
    r = run_sync(keyloom_sync, tmp_path, endpoint, 'k\u202e: "a\\u202Eb\\u200Bc\\Ld\\U000E0041"\n', "-dry-run", "-json",
                 "-out", "plan.json")
    assert r.status == 1, r.err
    assert b'"key":"/k\\u202e"' in r.stdout and b'"value":' + escaped in r.stdout
    assert json.loads(r.stdout)["changes"] == [{"action": "add", "key": "/k\u202e", "value": value}]
    saved = (tmp_path / "plan.json").read_bytes()
    assert b'"/k\\u202e"' in saved and escaped in saved and b"\xe2\x80\xae" not in saved
    r = keyloom_sync("-etcd", endpoint, "-plan", "plan.json", cwd=tmp_path)
    assert r.status == 0, r.err
    assert store_contents(clean_store, raw=True) == {"/k\u202e".encode(): value.encode()}


def redacted(value):
    """What -redact shows instead of a value, without KEYLOOM_SYNC_PLAN_KEY: no digest of it."""
    return "(redacted)"


SECRETS = """app:
  db:
    password: hunter2
    host: db1
  admin_token: '{"token":"s3cr3t-new","pad":"%s"}'
  admin_token_ttl: 60
""" % ("p" * 80)
NEW_TOKEN = '{"token":"s3cr3t-new","pad":"%s"}' % ("p" * 80)
OLD_TOKEN = '{"token":"s3cr3t-old","pad":"%s"}' % ("p" * 80)
REDACT = ["-redact", "/**/password", "-redact", "/app/*_token"]


# -redact hides the values of matching keys in plan lines (without windows or diffs) and in -json;
# other keys are shown as ever. The saved plan keeps the values and applies them.
def test_redact_hides_matching_values(keyloom_sync, tmp_path, endpoint, clean_store):
    clean_store.put("/app/admin_token", OLD_TOKEN)
    r = run_sync(keyloom_sync, tmp_path, endpoint, SECRETS, "-dry-run", "-diff", "-out", "plan.json", *REDACT)
    assert (r.status, r.err) == (1, "")
    assert r.stdout.decode().splitlines() == [
        f"+ /app/db/password = {redacted('hunter2')}", '+ /app/db/host = "db1"',
        f"~ /app/admin_token: {redacted(OLD_TOKEN)} → {redacted(NEW_TOKEN)}", '+ /app/admin_token_ttl = "60"',
        "3 to add, 1 to change, 0 to delete, 0 unchanged"]
    r = run_sync(keyloom_sync, tmp_path, endpoint, SECRETS, "-dry-run", "-json", *REDACT)
    assert r.status == 1 and b"hunter2" not in r.stdout and b"s3cr3t" not in r.stdout
    assert json.loads(r.stdout)["changes"][:3] == [
        {"action": "add", "key": "/app/db/password", "value": redacted("hunter2"), "redacted": True},
        {"action": "add", "key": "/app/db/host", "value": "db1"},
        {"action": "change", "key": "/app/admin_token", "old": redacted(OLD_TOKEN), "value": redacted(NEW_TOKEN),
         "redacted": True}]
    plan = tmp_path / "plan.json"
    assert b'"hunter2"' in plan.read_bytes() and plan.stat().st_mode & 0o777 == 0o600
    r = keyloom_sync("-etcd", endpoint, "-plan", "plan.json", "-redact", "**/password", cwd=tmp_path)
    assert r.status == 0, r.err
    assert r.stdout.decode().splitlines()[0] == f"+ /app/db/password = {redacted('hunter2')}"
    assert store_contents(clean_store)["/app/db/password"] == "hunter2"


# Two files that disagree on a redacted key: the error names both places, not the values.
def test_redact_hides_values_in_the_two_values_error(keyloom_sync, tmp_path, endpoint, clean_store):
    (tmp_path / "a.yml").write_text("app:\n  db:\n    password: one\n")
    (tmp_path / "b.yml").write_text("app:\n  db:\n    password: two\n")
    r = keyloom_sync("-etcd", endpoint, "-file", "a.yml", "-file", "b.yml", "-dry-run", *REDACT, cwd=tmp_path)
    assert r.status == 2
    assert r.panic_lines() == [f"panic: /app/db/password has two values: {redacted('one')} at a.yml:3 and "
                               f"{redacted('two')} at b.yml:3\n"]


# -quiet: the summary line (and after applying, what was applied), no plan lines; the JSON document as it is.
@pytest.mark.parametrize("args, status, out", [
    (["-dry-run"], 1, ["3 to add, 2 to change, 0 to delete, 1 unchanged, 1 kept (not in the file)"]),
    ([], 0, ["3 to add, 2 to change, 0 to delete, 1 unchanged, 1 kept (not in the file)",
             "applied 5 changes in 1 transaction"]),
])
def test_quiet_prints_the_summary_alone(keyloom_sync, tmp_path, endpoint, clean_store, args, status, out):
    put_all(clean_store, STORED)
    r = run_sync(keyloom_sync, tmp_path, endpoint, BOOT, "-quiet", "-diff", "-prefix", "/svc", *args)
    assert (r.status, r.err) == (status, "")
    assert r.stdout.decode().splitlines() == out


def test_quiet_still_reports_problems_and_json(keyloom_sync, tmp_path, endpoint, clean_store):
    r = run_sync(keyloom_sync, tmp_path, DEAD, "a: 1\n", "-quiet", "-timeout", "300ms")
    assert (r.status, r.stdout) == (2, b"")
    assert r.panic_lines() == [f"panic: context deadline exceeded {LOCK_LEASE_RAN_OUT}\n"]
    r = run_sync(keyloom_sync, tmp_path, endpoint, "a: 1\n", "-quiet", "-json", "-dry-run")
    assert r.status == 1
    assert json.loads(r.stdout)["changes"] == [{"action": "add", "key": "/a", "value": "1"}]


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

    def keyloom_sync(*args):
        """keyloom-sync, its warnings left out: long keys are exported as explicit keys ("? key"),
        whose value provisioning does not write, and each such entry is named in a warning."""
        r = run_keyloom(*args, binary=SYNC_BIN)
        r.stderr = b"".join(l for l in r.stderr.splitlines(True) if not l.startswith(b"warning: "))
        return r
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

    # With an owned scope and pruning, the keys in it that the file lacks go; nothing else is touched.
    segments = rng.choice(sorted(provisioned)).split(b"/")
    root = b"/".join(segments[:rng.randint(2, max(2, len(segments)))])
    prefix = root + rng.choice([b"", b"/"])
    clear(clean_store)
    put_all(clean_store, start)
    r = keyloom_sync("-etcd", endpoint, "-file", str(path), "-prefix", prefix, "-prune")
    assert (r.status, r.err) == (0, ""), prefix
    owned = lambda k: k == root or k.startswith(root + b"/")
    kept = {k: v for k, v in start.items() if not owned(k) or k in provisioned}
    assert store_contents(clean_store, raw=True) == {**kept, **provisioned}
    r = keyloom_sync("-etcd", endpoint, "-file", str(path), "-prefix", prefix, "-prune", "-dry-run")
    assert (r.status, r.err) == (0, "")


# ---------------------------------------------------------------------------------------------------
# Another client between the plan's read and its write.

@pytest.fixture
def proxy_to(endpoint):
    proxies = []

    def start(before, after=None):
        proxies.append(EtcdProxy(endpoint, before, after))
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
    assert report[0].startswith(f"panic: {key} {what} in the store by another writer after the plan read it at "
                                "revision "), report
    assert report[0].endswith("; run keyloom-sync again to see the new plan")
    # A key the other client deleted as the plan would have is in the store as planned.
    as_planned = "1 of 6 changes is" if key == "/svc/gone" else "0 of 6 changes are"
    assert report[1:] == [f"{as_planned} in the store as planned (0 transactions applied); "
                          "each transaction is all or nothing"]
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
    assert r.err.startswith("panic: /big/k200 was created in the store by another writer after the plan read it")
    # 127 writes a transaction: the lock's fence takes the 128th compare.
    assert "127 of 300 changes are in the store as planned (1 transaction applied); each transaction is all or nothing" \
        in r.err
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


def test_a_refused_transaction_is_halved_at_once(keyloom_sync, tmp_path):
    # 127 writes and the lock's fence are 128 operations: refused once; then 63 writes and the fence fit
    # (batches of 127 and 73 keys: 63, 63, 1, then 63, 10).
    member = Member(flags=["--max-txn-ops=64"])
    proxy = EtcdProxy(member.host_port)
    try:
        text = "t:\n" + "".join(f"  k{i}: v{i}\n" for i in range(200))
        r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, text)
        assert (r.status, r.err) == (0, "")
        assert r.stdout.decode().splitlines()[-1] == "applied 200 changes in 5 transactions"
        refused = proxy.calls.count("/etcdserverpb.KV/Txn") - 5 - LOCK_TXNS
        assert refused == 1
    finally:
        proxy.stop()
        member.stop()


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
    # The apply lock goes where alice may write, so that the plan's transaction is the one refused.
    r = run_sync(keyloom_sync, tmp_path, users_member.host_port, "svc:\n  a: 2\n  b: 3\nother: 4\n", "-lock", "/svc")
    assert r.status == 2
    assert r.panic_lines()[0] == "panic: etcdserver: permission denied (writing 3 keys from /other to /svc/b)\n"
    got = users_member.ctl("get", "--prefix", "/", "--print-value-only=false", user="root:R00t-pw")
    assert got.stdout.decode().split() == ["/svc/a", "1"]


def test_prefix_with_trailing_slash_needs_only_the_usual_prefix_grant(keyloom_sync, tmp_path, monkeypatch,
                                                                      users_member):
    # bob has etcd's usual grant and nothing else: read and write every key that begins with /app/.
    for args in [("role", "add", "app"), ("role", "grant-permission", "app", "--prefix=true", "readwrite", "/app/"),
                 ("user", "add", "bob:B0b-pw"), ("user", "grant-role", "bob", "app")]:
        r = users_member.ctl(*args, user="root:R00t-pw")
        assert r.returncode == 0, r.stderr
    users_member.ctl("put", "/app/gone", "g", user="root:R00t-pw")
    users_member.ctl("put", "/app", "the key without the slash", user="root:R00t-pw")
    monkeypatch.setenv("ETCDCTL_USER", "bob:B0b-pw")
    ep = users_member.host_port
    try:
        # With the slash the scope is what lies below /app/: /app itself is neither read nor pruned.
        r = run_sync(keyloom_sync, tmp_path, ep, "app:\n  a: 1\n", "-prefix", "/app/", "-prune", "-dry-run",
                     "-out", "plan.json")
        assert (r.status, r.err) == (1, "")
        assert r.stdout.decode().splitlines() == ['+ /app/a = "1"', "- /app/gone",
                                                  "1 to add, 0 to change, 1 to delete, 0 unchanged"]
        r = keyloom_sync("-etcd", ep, "-plan", "plan.json", cwd=tmp_path)
        assert (r.status, r.err) == (0, "")
        r = run_sync(keyloom_sync, tmp_path, ep, "app:\n  a: 2\n", "-prefix", "/app/", "-prune")
        assert (r.status, r.err) == (0, "")
        got = users_member.ctl("get", "--prefix", "/app", user="root:R00t-pw")
        assert got.stdout.decode().splitlines() == ["/app", "the key without the slash", "/app/a", "2"]
        # Without the slash the scope holds the key /app too, which bob may not read.
        r = run_sync(keyloom_sync, tmp_path, ep, "app:\n  a: 3\n", "-prefix", "/app", "-prune")
        assert (r.status, r.stdout) == (2, b"")
        assert r.panic_lines()[-1] == "panic: etcdserver: permission denied (reading /app)\n"
    finally:
        users_member.ctl("del", "--prefix", "/app", user="root:R00t-pw")
        users_member.ctl("user", "delete", "bob", user="root:R00t-pw")
        users_member.ctl("role", "delete", "app", user="root:R00t-pw")


DEAD = "127.0.0.1:1"
# The deadline report of a run whose first request, the lock's lease, ran out of time: the request
# and the option that bounds it.
LOCK_LEASE_RAN_OUT = "(granting the lock's lease; -timeout bounds each request)"


@pytest.mark.parametrize("args, message", [
    (["-bogus"], "flag provided but not defined: -bogus"),
    (["-import"], "flag provided but not defined: -import"),
    (["-prune"], "flag -prune needs -prefix: only keys under a prefix the file owns are deleted"),
    (["-timeout", "soon"], 'invalid value "soon" for flag -timeout: parse error'),
    (["-dry-run=maybe"], 'invalid boolean value "maybe" for -dry-run: parse error'),
    (["-prefix"], "flag needs an argument: -prefix"),
    (["-color", "sometimes"], 'invalid value "sometimes" for flag -color: not one of auto|always|never'),
    (["-color"], "flag needs an argument: -color"),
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


def store_gone_before_the_transaction(proxy_to):
    """A store that answers the read and is gone before the plan's transaction."""
    def before(method, number):
        if method == "/etcdserverpb.KV/Txn" and number == LOCK_TXNS:
            proxy.go_away()
    proxy = proxy_to(before)
    return proxy.endpoint


# Each case: how the store is out of reach, the timeout, and the report's lines. The report is the
# deadline; only an endpoint that never had a connection gets a line saying why.
@pytest.mark.parametrize("reach, timeout, report, connection_lines", [
    (lambda proxy_to: DEAD, "300ms", [f"panic: context deadline exceeded {LOCK_LEASE_RAN_OUT}\n"],
     [(DEAD, "connection refused")]),
    (store_gone_before_the_transaction, "2s",
     ["panic: context deadline exceeded (reading the keys of a transaction whose answer was lost; -timeout bounds "
      "each request)\n",
      "0 of 1 change is in the store as planned (0 transactions applied); each transaction is all or nothing\n",
      # The transaction was sent and its answer lost; with the store gone its key cannot be read.
      "whether a transaction of 1 change was applied is unknown: its answer was lost and its keys could not be "
      "read\n"], []),
], ids=["never-reached", "gone-before-the-transaction"])
def test_unreachable_store(keyloom_sync, tmp_path, clean_store, proxy_to, reach, timeout, report, connection_lines):
    r = run_sync(keyloom_sync, tmp_path, reach(proxy_to), "a: 1\n", "-timeout", timeout)
    assert r.status == 2
    assert r.panic_lines() == report
    lines = [json.loads(line) for line in r.err.splitlines() if line.startswith("{")]
    assert [(line["target"], line["error"]) for line in lines if line["msg"] == "no connection to the store"] == \
        connection_lines


def test_keyloom_is_unchanged_beside_it(keyloom):
    r = keyloom("-h")
    assert (r.status, r.err) == (0, USAGE.format(prog=r.err.split(":")[0][len("Usage of "):]))


# With -json every failure leaves one JSON document on standard output, its "error" the text of the
# panic line (which stays on standard error), with the status unchanged. Each case: the file, the
# options, and the start of the error.
@pytest.mark.parametrize("text, args, error", [
    ("svc:\n  a: 1\n", ["-etcd", "127.0.0.1:1", "-timeout", "1s"], ""),
    ("svc: [\n", [], "yaml: "),
    ("svc:\n  a: 1\n", ["-file", "other.yml"], "/svc/a has two values: "),
    ("svc:\n  a: 1\n", ["-lock-timeout", "1s"], "the lock /svc/.keyloom-sync-lock/ is held by "),
    ("svc:\n  a: 1\n", ["-prune"], "flag -prune needs -prefix: "),
], ids=["unreachable", "bad-yaml", "two-values", "lock-timeout", "option-error"])
def test_json_speaks_for_every_failure(keyloom_sync, tmp_path, endpoint, clean_store, text, args, error):
    (tmp_path / "other.yml").write_text("svc:\n  a: 2\n")
    if "-lock-timeout" in args:  # another run holds the lock
        clean_store.put("/svc/.keyloom-sync-lock/1", "host elsewhere, pid 4242, since 2026-01-01T00:00:00Z")
    (tmp_path / "boot.yml").write_text(text)
    r = keyloom_sync("-etcd", endpoint, "-file", "boot.yml", "-json", *args, cwd=tmp_path)
    panic = [line for line in r.panic_lines() if line.startswith("panic: ")] or r.panic_lines()[:1]  # or the option error
    assert r.status == 2 and len(panic) == 1, r.err
    document = json.loads(r.stdout)
    assert (document["format_version"], document["outcome"], document["in_sync"]) == (1, "failed", False)
    assert document["error"] == panic[0].removeprefix("panic: ")[:-1] and document["error"].startswith(error), document


# Every document says its format's version, whatever the outcome.
def test_every_json_document_has_a_format_version(keyloom_sync, tmp_path, endpoint, clean_store):
    for args in (["-dry-run"], [], []):
        r = run_sync(keyloom_sync, tmp_path, endpoint, "svc:\n  a: 1\n", "-json", *args)
        assert json.loads(r.stdout)["format_version"] == 1, r.stdout
