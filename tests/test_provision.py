"""Provisioning: bootstrap files, the keys, values and progress lines they produce, and their failures."""
import os

import pytest

from conftest import store_contents

DEAD = "127.0.0.1:1"


def provision(keyloom, tmp_path, endpoint, content, *args):
    path = tmp_path / "boot.yml"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return keyloom("-etcd", endpoint, "-file", str(path), *args)


def progress(pairs):
    return "".join(f"insert key  {key}\n" for key, _ in pairs).encode()


# Each case: the bootstrap file and the (key, value) pairs it writes, in order.
WRITES = [
    ("top:\n  mid:\n    x: 1\n    y: 2\n  z: 3\n", [("/top/mid/x", "1"), ("/top/mid/y", "2"), ("/top/z", "3")]),
    ("a: 1\nb: 2\n", [("/a", "1"), ("/b", "2")]),
    # Pairing by line: a flow mapping on one line pairs each value with the next key too.
    ("{a: 1, b: 2}", [("/a", "1"), ("/1", "b"), ("/b", "2")]),
    ("m: {a: 1, b: 2}\n", [("/m/a", "1"), ("/m/1", "b"), ("/m/b", "2")]),
    ("m: {a: 1,\n  b: 2}\n", [("/m/a", "1"), ("/m/b", "2")]),
    ("{a: [1], b: 2}\n", [("/a", "b"), ("/b", "2")]),
    ("{a, b}\n", [("/a", ""), ("/", "b"), ("/b", "")]),
    # Nothing beneath a sequence or an alias.
    ("list: [1, 2]\nn: 3\n", [("/n", "3")]),
    ("list:\n  - a: 1\n  - b\nn: 3\n", [("/n", "3")]),
    ("- a: 1\n- b: 2\n", []),
    ("x: &x 1\nb: *x\n<<: *x\n", [("/x", "1")]),
    ("base: &b {x: 1}\n<<: *b\n", [("/base/x", "1")]),
    ("<<: {x: 1}\n", [("/<</x", "1")]),
    # Empty values.
    ("a:\n", [("/a", "")]),
    ("a:", [("/a", "")]),
    ("a: # note\nb:\nc: ''\nd: \"\"\n", [("/a", ""), ("/b", ""), ("/c", ""), ("/d", "")]),
    # A value on the next line is not written, unless its anchor or tag stands on the key's line.
    ("a:\n  hello\nb: 2\n", [("/b", "2")]),
    ("a: &v\n  hello\n", [("/a", "hello")]),
    ("a: !!str\n  hello\n", [("/a", "hello")]),
    # Scalar styles.
    ("a: |\n  one\n  two\n", [("/a", "one\ntwo\n")]),
    ("a: |-\n  one\n  two\n", [("/a", "one\ntwo")]),
    ("a: |+\n  one\n\nb: 1\n", [("/a", "one\n\n"), ("/b", "1")]),
    ("a: >\n  one\n  two\n", [("/a", "one two\n")]),
    ("a: |2\n   x\n", [("/a", " x\n")]),
    ("a: one\n  two\n", [("/a", "one two")]),
    ("a: 'it''s'\n", [("/a", "it's")]),
    ('a: "x\\ty\\"\\\\"\n', [("/a", 'x\ty"\\')]),
    ('a: "it\\\'s \\\'q\\\'"\nb: "\\x41\\u00e9\\U0001F600\\_\\N\\L\\P\\e\\0\\ \\\t"\n',
     [("/a", "it's 'q'"), ("/b", "A\u00e9\U0001F600\u00a0\u0085\u2028\u2029\x1b\x00 \t")]),
    ('a: "one\n  two\\\n  three"\n', [("/a", "one twothree")]),
    # No type resolution, for values and keys alike.
    ("port: 08\nflag: yes\nnone: ~\nn: !!int 5\nf: 1_000\nd: 2001-12-14\n",
     [("/port", "08"), ("/flag", "yes"), ("/none", "~"), ("/n", "5"), ("/f", "1_000"), ("/d", "2001-12-14")]),
    ("1: a\ntrue: b\n", [("/1", "a"), ("/true", "b")]),
    # Keys are joined unchanged.
    ("a/b: 1\n'': x\na b: 2\n", [("/a/b", "1"), ("/", "x"), ("/a b", "2")]),
    ("a: 1\na: 2\n", [("/a", "1"), ("/a", "2")]),
    ("? a\n: b\n", []),
    ("? {k: 1}\n: v\n", [("//k", "1")]),
    # Only the first document.
    ("a: 1\n---\nb: 2\n", [("/a", "1")]),
    ("---\n---\na: 1\n", []),
    ("a: 1\n...\n%YAML 1.2\n---\nb: 2\n", [("/a", "1")]),
    # Line ends and encodings.
    ("a: |\r\n  x\r\n  y\r\nb: 1\r\n", [("/a", "x\ny\n"), ("/b", "1")]),
    ("a: \"x\u2028y\"\n", [("/a", "x\u2028y")]),
    (b"\xef\xbb\xbfa: \xc3\xa9\n", [("/a", "é")]),
    ("\ufeffa: é😀\n".encode("utf-16-le"), [("/a", "é😀")]),
    ("\ufeffa: é😀\n".encode("utf-16-be"), [("/a", "é😀")]),
    ("%YAML 1.1\n---\na: 1\n", [("/a", "1")]),
]


@pytest.mark.parametrize("content, pairs", WRITES)
def test_bootstrap_file_writes_its_keys(keyloom, tmp_path, endpoint, clean_store, content, pairs):
    r = provision(keyloom, tmp_path, endpoint, content)
    assert r.status == 0, r.err
    assert r.stdout == progress(pairs)
    assert r.stderr == b""
    assert store_contents(clean_store) == dict(pairs)


@pytest.mark.parametrize("content", ["", "# only\n# comments\n", "hello\n", "- a\n", "---\n", "\n\n  \n"])
def test_file_without_keys_makes_no_store_request(keyloom, tmp_path, content):
    r = provision(keyloom, tmp_path, DEAD, content, "-timeout", "10s")
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")


# Each case: a malformed file and the error text of its failure report.
MALFORMED = [
    ("a: b: c\n", "yaml: mapping values are not allowed in this context"),
    ("a: 1\nb: 2\nc 2\nd: 3\n", "yaml: line 3: could not find expected ':'"),
    ("a: *x\n", "yaml: unknown anchor 'x' referenced"),
    ("a: 1\nb: 2\nc: *x\n", "yaml: unknown anchor 'x' referenced"),
    ("a: *x\nb: &x 1\n", "yaml: unknown anchor 'x' referenced"),
    ("%YAML 1.2\n---\na: 1\n", "yaml: found incompatible YAML document"),
    ("%YAML 2.0\n---\na: 1\n", "yaml: found incompatible YAML document"),
    ("# c\n%YAML 1.2\n---\na: 1\n", "yaml: line 1: found incompatible YAML document"),
    ('a: "\\/"\n', "yaml: found unknown escape character"),
    ('x: 1\na: "ok \\/"\n', "yaml: line 2: found unknown escape character"),
    ('x: 1\na: "ok \\q"\n', "yaml: line 2: found unknown escape character"),
    ('x: 1\na: "\\\'\\/"\n', "yaml: line 2: found unknown escape character"),
    ('a: "\\uD800"\n', "yaml: found invalid Unicode character escape code"),
    ("a: |0\n  x\n", "yaml: found an indentation indicator equal to 0"),
    ("a: [1, 2\n", "yaml: line 1: did not find expected ',' or ']'"),
    ("a: 1\n b: 2\n", "yaml: line 2: mapping values are not allowed in this context"),
    ("a: !x!y z\n", "yaml: found undefined tag handle"),
    ("a: \x01\n", "yaml: control characters are not allowed"),
    (b"a: \xff\n", "yaml: invalid leading UTF-8 octet"),
    ("a: 1\n".encode("utf-16-le"), "yaml: control characters are not allowed"),
    (b"\xff\xfea\x00:", "yaml: incomplete UTF-16 character"),
    (b"\xff\xfe\x00\xdc", "yaml: unexpected low surrogate area"),
    (b"\xff\xfe\x00\xd8", "yaml: incomplete UTF-16 surrogate pair"),
    (b"\xff\xfe\x00\xd8a\x00", "yaml: expected low surrogate area"),
    ("a: 1\n" + "x" * 1100 + ": 1\n", "yaml: line 2: could not find expected ':'"),
    ("{" * 10001 + "}" * 10001, "yaml: exceeded max depth of 10000"),
    ("[" * 10001 + "]" * 10001, "yaml: exceeded max depth of 10000"),
]


@pytest.mark.parametrize("content, error", MALFORMED)
def test_malformed_file_writes_nothing(keyloom, tmp_path, endpoint, clean_store, content, error):
    r = provision(keyloom, tmp_path, endpoint, content)
    assert r.status == 2
    assert r.stdout == b""
    assert r.err == f"panic: {error}\n"
    assert store_contents(clean_store) == {}


def test_unreadable_bootstrap_files(keyloom, tmp_path):
    r = keyloom("-etcd", DEAD, "-file", "missing.yml", cwd=tmp_path)
    assert (r.status, r.err) == (2, "panic: open missing.yml: no such file or directory\n")
    r = keyloom("-etcd", DEAD, "-file", str(tmp_path))
    assert (r.status, r.err) == (2, f"panic: read {tmp_path}: is a directory\n")
    r = keyloom("-etcd", DEAD, cwd=tmp_path)  # the default file name
    assert (r.status, r.err) == (2, "panic: open file.yml: no such file or directory\n")


def deep_block(levels):
    lines = [" " * i + "k:" for i in range(levels)]
    return "\n".join(lines) + " v\n"


def test_deepest_nesting_is_read_and_written(keyloom, tmp_path, endpoint, clean_store):
    key = "/k" * 10000
    r = provision(keyloom, tmp_path, endpoint, deep_block(10000))
    assert r.status == 0, r.err[-300:]
    assert r.stdout == progress([(key, "v")])
    assert store_contents(clean_store) == {key: "v"}

    r = provision(keyloom, tmp_path, endpoint, "{k: " * 10000 + "v" + "}" * 10000)
    assert r.status == 0, r.err[-300:]
    assert store_contents(clean_store) == {key: "v"}


def test_one_level_too_deep_is_refused(keyloom, tmp_path, endpoint, clean_store):
    r = provision(keyloom, tmp_path, endpoint, deep_block(10001))
    assert r.status == 2
    assert r.err == "panic: yaml: line 10001: exceeded max depth of 10000\n"
    assert store_contents(clean_store) == {}


def test_failing_put_stops_the_run_at_that_key(keyloom, tmp_path, endpoint, clean_store):
    # etcd refuses requests over 1.5 MiB: the third put fails.
    content = "a: 1\nb: 2\nc: " + "x" * (1800 * 1024) + "\nd: 4\n"
    r = provision(keyloom, tmp_path, endpoint, content)
    assert r.status == 2
    assert r.stdout == progress([("/a", 0), ("/b", 0), ("/c", 0)])
    assert r.panic_lines() == ["panic: etcdserver: request is too large\n"]
    assert store_contents(clean_store) == {"/a": "1", "/b": "2"}


def test_unreachable_store_fails_after_the_first_progress_line(keyloom, tmp_path):
    r = provision(keyloom, tmp_path, DEAD, "a: 1\nb: 2\n", "-timeout", "300ms")
    assert r.status == 2
    assert r.stdout == b"insert key  /a\n"
    assert r.panic_lines() == ["panic: context deadline exceeded\n"]


@pytest.mark.parametrize("timeout", ["0", "-1s"])
def test_zero_or_negative_timeout_fails_the_first_put(keyloom, tmp_path, endpoint, clean_store, timeout):
    r = provision(keyloom, tmp_path, endpoint, "a: 1\nb: 2\n", "-timeout", timeout)
    assert r.status == 2
    assert r.stdout == b"insert key  /a\n"
    assert r.panic_lines() == ["panic: context deadline exceeded\n"]
    assert store_contents(clean_store) == {}


def test_progress_lines_reach_a_file_and_a_closed_stdout_is_ignored(tmp_path, endpoint, clean_store):
    import subprocess
    from conftest import BIN
    boot = tmp_path / "boot.yml"
    boot.write_text("a: 1\nb:\n  c: 2\n")
    out = tmp_path / "out.txt"
    with open(out, "wb") as f:
        subprocess.run([BIN, "-etcd", endpoint, "-file", str(boot)], stdout=f, check=True)
    assert out.read_bytes() == b"insert key  /a\ninsert key  /b/c\n"

    clean_store.delete_prefix(b"/")
    r = subprocess.run(f'exec "{BIN}" -etcd {endpoint} -file "{boot}" >&-', shell=True, stderr=subprocess.PIPE)
    assert r.returncode == 0, r.stderr
    assert store_contents(clean_store) == {"/a": "1", "/b/c": "2"}
