"""Hostile bootstrap files: very large, very deep, very many keys. Each must be handled without a
crash, in memory that grows no faster than the file, and with the outcome the walk rules give.

Writing a million keys to etcd would take minutes, so the large files are built from what the walk
reads but does not write: values that begin on the line after their key, and files that end in a
syntax error after everything before it has been read (a malformed file writes nothing)."""
import functools
import os
import signal
import subprocess

import pytest

from conftest import BIN, store_contents

MB = 1024 * 1024
# A run that takes longer than this is taken to hang; the slowest case needs a few seconds.
HANG_SECONDS = 300
DEPTH = 10000  # the reader's nesting limit


@functools.lru_cache(maxsize=None)
def sanitizer_build():
    """True when the binary carries AddressSanitizer (GCC's shared runtime or clang's static one)."""
    with open(BIN, "rb") as f:
        return b"__asan_init" in f.read()


def memory_bound(input_size):
    """The most memory a run over a file of input_size bytes may take: linear in the file.

    The normal build holds the file, the node tree and the scalar texts at once: 8 bytes per input
    byte plus 64 MB for the program and its libraries is well above what it needs. Under
    AddressSanitizer every allocation carries redzones and shadow memory, and freed blocks stay in
    a quarantine of up to 256 MB, so there the bound is three times as large plus that quarantine."""
    bound = 8 * input_size + 64 * MB
    return 3 * bound + 256 * MB if sanitizer_build() else bound


class Measured:
    """A finished run with its exit status, output and the peak resident memory of the process."""

    def __init__(self, status, stdout, stderr, peak_rss):
        self.status, self.stdout, self.stderr, self.peak_rss = status, stdout, stderr, peak_rss

    @property
    def err(self):
        return self.stderr.decode("utf-8", "surrogateescape")


# Runs a command and writes its exit status and peak RSS in KiB to the file named first. A process
# starts with the peak RSS of the one that forked it (Linux carries it across exec), so the binary
# is started from this small fresh interpreter rather than from pytest, whose own RSS would count.
MEASURE = """
import resource, subprocess, sys
status = subprocess.call(sys.argv[2:], stdin=subprocess.DEVNULL)
with open(sys.argv[1], "w") as f:
    f.write(f"{status} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
"""


def run_measured(tmp_path, *args):
    """Runs the binary and measures its peak resident memory."""
    out_path, err_path, report = tmp_path / "stdout", tmp_path / "stderr", tmp_path / "report"
    argv = ["/usr/bin/python3", "-c", MEASURE, str(report), os.path.abspath(BIN), *args]
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(argv, stdout=out, stderr=err, start_new_session=True)
        try:
            proc.wait(timeout=HANG_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            pytest.fail(f"no result after {HANG_SECONDS} s")
    assert proc.returncode == 0, err_path.read_bytes()[-300:]
    status, peak_kib = map(int, report.read_text().split())
    return Measured(status, out_path.read_bytes(), err_path.read_bytes(), peak_kib * 1024)


def provision_file(tmp_path, endpoint, path):
    r = run_measured(tmp_path, "-etcd", endpoint, "-file", str(path))
    size = path.stat().st_size
    assert r.peak_rss <= memory_bound(size), f"peak RSS {r.peak_rss / MB:.0f} MB for a {size / MB:.1f} MB file"
    return r


def write_lines(path, head, line, count, tail):
    """Writes head, then count lines made by line(i), then tail; in chunks, to keep the test small."""
    with open(path, "w") as f:
        f.write(head)
        for start in range(0, count, 100_000):
            f.write("".join(line(i) for i in range(start, min(count, start + 100_000))))
        f.write(tail)


@pytest.fixture
def path(tmp_path):
    """The bootstrap file of a test, removed afterwards: pytest keeps the temporary directories of
    recent runs, and these files take up to 100 MB each."""
    path = tmp_path / "boot.yml"
    yield path
    path.unlink(missing_ok=True)


# Files whose keys are all read into the tree and walked, but whose values start on the line after
# their key, so nothing but the final one-line pair is written (a million puts would take minutes).
READ_NOT_WRITTEN = [
    # One plain scalar of a million lines, 100 MB (etcd would refuse a value that large anyway).
    pytest.param("big:\n", lambda i: "  " + "x" * 98 + "\n", 1_048_576, 100 * MB, id="hundred-megabytes"),
    # A million keys, each with its own value on the next line.
    pytest.param("", lambda i: f"key{i:07d}:\n  value{i:07d}\n", 1_000_000, 0, id="million-keys"),
]


@pytest.mark.parametrize("head, line, count, min_size", READ_NOT_WRITTEN)
def test_large_file_is_read_and_walked(tmp_path, path, endpoint, clean_store, head, line, count, min_size):
    write_lines(path, head, line, count, "last: 1\n")
    assert path.stat().st_size > min_size
    r = provision_file(tmp_path, endpoint, path)
    assert r.status == 0, r.err[-300:]
    assert r.stdout == b"insert key  /last\n"
    assert store_contents(clean_store) == {"/last": "1"}


def test_million_keys_before_a_syntax_error_write_nothing(tmp_path, path, endpoint, clean_store):
    # A million pairs that would each be written, then a line without ":": the whole file is read
    # before the first put, so the run stops with the problem's line and writes nothing.
    write_lines(path, "", lambda i: f"key{i:07d}: value{i:07d}\n", 1_000_000, "c 2\nd: 3\n")
    r = provision_file(tmp_path, endpoint, path)
    assert r.status == 2
    assert r.stdout == b""
    assert r.err == "panic: yaml: line 1000001: could not find expected ':'\n"
    assert store_contents(clean_store) == {}


def nested(block, flow, value="v"):
    """One line of `block` block mappings, each the explicit key ("? ") of the one before it, the
    innermost being "k: " with `flow` flow mappings {k: ...} nested in its value."""
    return "? " * (block - 1) + "k: " + "{k: " * flow + value + "}" * flow + "\n"


def sequences(block, flow):
    """Under the key s, `block` - 1 compact block sequences ("- - ..."; the mapping of s is the first
    block level) around `flow` nested flow sequences; then the pair last: 1."""
    return "s:\n  " + "- " * (block - 1) + "[" * flow + "x" + "]" * flow + "\nlast: 1\n"


# Block indentation and flow collections each may nest 10000 levels, counted separately. Each case:
# the file and its outcome: the keys written, or the error of the failure report.
DEEP = [
    # A complex key (a mapping before any scalar) is walked under the prefix and "/": 10000 block
    # levels and 10000 flow levels below them make one key of 20000 levels.
    pytest.param(nested(DEPTH, DEPTH), {"/" * DEPTH + "k" + "/k" * DEPTH: "v"}, id="block-and-flow-mappings"),
    pytest.param(nested(DEPTH + 1, DEPTH), "yaml: exceeded max depth of 10000", id="block-mappings-too-deep"),
    pytest.param(nested(DEPTH, DEPTH + 1), "yaml: exceeded max depth of 10000", id="flow-mappings-too-deep"),
    # Nothing beneath a sequence is written; the walk goes on with the next key.
    pytest.param(sequences(DEPTH, DEPTH), {"/last": "1"}, id="block-and-flow-sequences"),
    pytest.param(sequences(DEPTH + 1, DEPTH), "yaml: line 2: exceeded max depth of 10000",
                 id="block-sequences-too-deep"),
    pytest.param(sequences(DEPTH, DEPTH + 1), "yaml: line 2: exceeded max depth of 10000",
                 id="flow-sequences-too-deep"),
]


@pytest.mark.parametrize("content, outcome", DEEP)
def test_deep_nesting(tmp_path, path, endpoint, clean_store, content, outcome):
    path.write_text(content)
    r = provision_file(tmp_path, endpoint, path)
    if isinstance(outcome, dict):
        assert r.status == 0, r.err[-300:]
        assert r.stdout == b"".join(b"insert key  " + k.encode() + b"\n" for k in outcome)
        assert store_contents(clean_store) == outcome
    else:
        assert r.status == 2
        assert r.stdout == b""
        assert r.err == f"panic: {outcome}\n"
        assert store_contents(clean_store) == {}
