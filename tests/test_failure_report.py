"""Failures that are not the store's or the file's: running out of memory ends in the failure report
like every other failure, and the AddressSanitizer build checks for leaks on its way out.

Memory is limited with RLIMIT_AS, which AddressSanitizer cannot run under (it reserves terabytes of
address space for its shadow memory), so those tests skip on the sanitizer build."""
import os
import resource

import pytest

from conftest import build_preload_library, run_keyloom, store_contents
from fake_etcd import FakeEtcd, range_response
from test_hostile import sanitizer_build

MB = 1024 * 1024

needs_plain_build = pytest.mark.skipif("sanitizer_build()", reason="RLIMIT_AS does not work with AddressSanitizer")


def address_space_limit(limit):
    """A preexec_fn that limits the child's address space to `limit` bytes."""
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


@pytest.fixture
def one_malloc_arena(monkeypatch):
    """glibc gives each thread that allocates a malloc arena of its own, reserving 64 MB of address
    space for each; with gRPC's threads that makes the address space a run needs vary from run to
    run. One arena for all threads keeps it close to the memory really allocated."""
    monkeypatch.setenv("MALLOC_ARENA_MAX", "1")


def write_big_value(path):
    """A pair written first, then an 80 MB value: more than 64 MB of address space can even read."""
    with open(path, "w") as f:
        f.write("first: 1\nbig: ")
        for _ in range(80):
            f.write("x" * MB)
        f.write("\n")


def write_many_keys(path):
    """Two million one-line pairs in 26 MB, whose tree takes far more than 128 MB."""
    with open(path, "w") as f:
        for start in range(0, 2_000_000, 100_000):
            f.write("".join(f"key{i:07d}: v\n" for i in range(start, start + 100_000)))


# Each case: how the file is made and the address space the run gets. It runs out while reading the
# file, or while parsing it; either way nothing is written.
OUT_OF_MEMORY_FILES = [
    pytest.param(write_big_value, 64 * MB, id="reading"),
    pytest.param(write_many_keys, 128 * MB, id="parsing"),
]


@needs_plain_build
@pytest.mark.parametrize("write, limit", OUT_OF_MEMORY_FILES)
def test_provisioning_out_of_memory_is_the_report(keyloom, tmp_path, endpoint, clean_store, write, limit):
    path = tmp_path / "boot.yml"
    write(path)
    try:
        r = keyloom("-etcd", endpoint, "-file", str(path), preexec_fn=address_space_limit(limit))
    finally:
        path.unlink()
    assert r.status == 2
    assert (r.stdout, r.err) == (b"", "panic: out of memory\n")
    assert store_contents(clean_store) == {}


def write_blank_lines(path):
    """48 MB of line breaks."""
    path.write_bytes(b"\n" * (48 * MB))


def write_long_literal_block(path):
    """48 MB: a sequence item holding a literal block of 16.7 million lines."""
    with open(path, "wb") as f:
        f.write(b"notes:\n- |\n")
        for _ in range(16):
            f.write(b" x\n" * (MB - 4))


def write_literal_block_with_indicators(path):
    """64 MB: a literal block whose header has three characters, "|2-", of 16.7 million lines."""
    with open(path, "wb") as f:
        f.write(b"notes:\n- |2-\n")
        for _ in range(16):
            f.write(b"  x\n" * (MB - 4))


# Files of many lines that hold no key: the reader must not set memory aside for every line, nor
# for every line of a block scalar, which never becomes a node.
LINES_WITHOUT_NODES = [
    pytest.param(write_blank_lines, id="blank-lines"),
    pytest.param(write_long_literal_block, id="literal-block"),
    pytest.param(write_literal_block_with_indicators, id="literal-block-indicators"),
]


@needs_plain_build
@pytest.mark.parametrize("write", LINES_WITHOUT_NODES)
def test_lines_without_nodes_need_no_memory_up_front(keyloom, tmp_path, write):
    path = tmp_path / "lines.yml"
    write(path)
    try:
        r = keyloom("-etcd", "127.0.0.1:1", "-file", str(path), preexec_fn=address_space_limit(1024 * MB))
    finally:
        path.unlink()
    assert (r.status, r.stdout, r.err) == (0, b"", "")


@needs_plain_build
def test_export_out_of_memory_is_the_report(keyloom, tmp_path, fake_etcd, one_malloc_arena):
    # 400,000 keys of 21 segments each arrive in a 29 MB response, which gRPC receives well within
    # 256 MB; their key tree of 8.4 million nodes does not fit. (Below about 128 MB gRPC itself
    # fails to receive the response and crashes: it does not check its allocations.)
    segments = "/" + "/".join("abcdefghijklmnopqrst")
    server = fake_etcd(range=[range_response(
        [(f"/services/config/{i:07d}{segments}".encode(), b"v") for i in range(400_000)])])
    r = keyloom("-etcd", server.endpoint, "-import", "-file", "out.yml", "-timeout", "60s", cwd=tmp_path,
                preexec_fn=address_space_limit(256 * MB))
    assert r.status == 2
    assert r.panic_lines() == ["panic: out of memory\n"]
    assert (tmp_path / "out.yml").read_bytes() == b""


@pytest.fixture(scope="module")
def wide_export(tmp_path_factory):
    """A stand-in for etcd whose range answer is one map of 600,000 keys and a 32 MB value that is not
    UTF-8, and the document their export writes. Writing that document has its own needs: the map's
    entries put in order, the value's base64 text."""
    pairs = [(f"/services/config/{i:07d}".encode(), b"v") for i in range(600_000)]
    pairs.append((b"/services/config/zz", b"\xff" * (32 * MB)))
    server = FakeEtcd(range=[range_response(pairs)])
    del pairs
    try:
        whole = tmp_path_factory.mktemp("wide") / "whole.yml"
        r = run_keyloom("-etcd", server.endpoint, "-import", "-file", str(whole), "-timeout", "60s")
        assert r.status == 0, r.err
        document = whole.read_bytes()
        whole.unlink()
        yield server, document
    finally:
        server.stop()


OLD_EXPORT = b"services:\n  config:\n    old: export\n" * 100


# Each case: the address space of an export over an earlier one. The limits go from one that the key
# tree does not fit to one where the whole export fits; in between, memory can run out where the
# document's own needs come. Whatever the limit, the export either writes its whole document or runs
# out of memory before the file is touched: the old file stays, byte for byte and the same file.
@needs_plain_build
@pytest.mark.parametrize("limit", [192 * MB, 224 * MB, 256 * MB, 288 * MB], ids=lambda limit: f"{limit // MB}MB")
def test_export_out_of_memory_keeps_the_old_file(keyloom, tmp_path, wide_export, one_malloc_arena, limit):
    server, document = wide_export
    out = tmp_path / "out.yml"
    out.write_bytes(OLD_EXPORT)
    before = os.stat(out)
    r = keyloom("-etcd", server.endpoint, "-import", "-file", str(out), "-timeout", "60s",
                preexec_fn=address_space_limit(limit))
    if r.status == 0:
        assert out.read_bytes() == document  # replaced whole: a new file in its place
    else:
        assert (r.status, r.panic_lines()) == (2, ["panic: out of memory\n"])
        assert out.read_bytes() == OLD_EXPORT
        assert os.stat(out).st_ino == before.st_ino


# Leaks a block nothing points to (its address is kept only inverted) as the program starts.
LEAKING_LIBRARY = r"""
#include <stdint.h>
#include <stdlib.h>

uintptr_t hidden_block;

__attribute__((constructor)) static void leak(void) { hidden_block = ~(uintptr_t)malloc(4242); }
"""


@pytest.fixture(scope="session")
def leaking_library(tmp_path_factory):
    return build_preload_library(tmp_path_factory, "leak", LEAKING_LIBRARY)


@pytest.mark.skipif("not sanitizer_build()", reason="only the AddressSanitizer build checks for leaks")
@pytest.mark.parametrize("args", [["-h"], ["-file", "missing.yml"]], ids=["help", "failure"])
def test_sanitizer_build_reports_leaks(keyloom, tmp_path, monkeypatch, leaking_library, args):
    monkeypatch.setenv("LD_PRELOAD", leaking_library)
    # The sanitizer runtime wants to be the first library loaded; the leaking one only allocates.
    monkeypatch.setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1")
    r = keyloom(*args, cwd=tmp_path)
    assert r.status not in (0, 2)
    assert "ERROR: LeakSanitizer: detected memory leaks" in r.err
    assert "Direct leak of 4242 byte(s) in 1 object(s)" in r.err
