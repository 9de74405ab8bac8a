"""Size limits: the store's request limit, the client's own 2 MiB request limit, and an export of a
few hundred megabytes that must arrive whole."""
import concurrent.futures
import functools
import os
import random

import etcd3
import pytest

from etcd_procs import Member

STORE_LIMIT = 1572864   # etcd's default --max-request-bytes (1.5 MiB)
CLIENT_LIMIT = 2097152  # the largest request the client sends (2 MiB)


def varint_size(n):
    size = 1
    while n >= 0x80:
        n >>= 7
        size += 1
    return size


def field_size(length):
    """Bytes of one non-empty length-delimited protobuf field with a one-byte tag (empty ones are left out)."""
    return 1 + varint_size(length) + length if length else 0


def value_for_request_size(key, size):
    """A value of letters that makes the put request of `key` (its key and value fields) exactly `size` bytes."""
    n = size - field_size(len(key))
    while field_size(len(key)) + field_size(n) > size:
        n -= 1
    assert field_size(len(key)) + field_size(n) == size
    return b"v" * n


def provision_one(keyloom, tmp_path, endpoint, key, value):
    """Provisions a single key with a value of letters. Each segment of the key becomes one level of
    nested block mappings, so that long keys need no YAML key longer than a reader takes."""
    segments = key[1:].split(b"/")
    lines = [b" " * depth + name + b":" for depth, name in enumerate(segments)]
    boot = tmp_path / "boot.yml"
    boot.write_bytes(b"\n".join(lines) + b" " + value + b"\n")
    return keyloom("-etcd", endpoint, "-file", str(boot), "-timeout", "60s")


@pytest.fixture(scope="module")
def roomy():
    """A member that takes requests of up to 4 MiB and keeps several gigabytes; its data lives on a
    tmpfs when there is one, so that filling it with hundreds of megabytes is quick."""
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    member = Member(flags=["--max-request-bytes=4194304", "--quota-backend-bytes=4294967296"], data_base=shm)
    yield member
    member.stop()


@pytest.fixture(scope="module")
def roomy_store(roomy):
    return etcd3.client(host="127.0.0.1", port=roomy.port, grpc_options=[
        ("grpc.max_receive_message_length", -1), ("grpc.max_send_message_length", -1)])


# Each case: the total of key and value bytes, against the store's default limit. The store wraps a put
# in a few dozen bytes of its own framing, so a request just under the limit passes and one whose key
# and value alone reach the limit is refused.
@pytest.mark.parametrize("total, refused", [
    (STORE_LIMIT - 64, False),
    (STORE_LIMIT, True),
])
def test_store_request_limit(keyloom, tmp_path, endpoint, clean_store, total, refused):
    key = b"/near"
    value = b"x" * (total - len(key))
    r = provision_one(keyloom, tmp_path, endpoint, key, value)
    assert r.stdout == b"insert key  /near\n"
    if refused:
        assert r.status == 2
        assert r.panic_lines() == ["panic: etcdserver: request is too large\n"]
        assert clean_store.get(key)[0] is None
    else:
        assert (r.status, r.stderr) == (0, b"")
        assert clean_store.get(key)[0] == value


# Each case: the key and the size of the whole put request against a store that would take it.
# The client sends a request of exactly 2 MiB, and refuses one byte more on its own, whatever part
# the key takes of it.
LONG_KEY = b"/" + b"/".join([b"k" * 999] * 100)  # 100,000 bytes in 100 segments


@pytest.mark.parametrize("key, size", [
    (b"/k", CLIENT_LIMIT),
    (b"/k", CLIENT_LIMIT + 1),
    (LONG_KEY, CLIENT_LIMIT),
    (LONG_KEY, CLIENT_LIMIT + 1),
    (b"/k", CLIENT_LIMIT + 1000),
], ids=["short-key-at-limit", "short-key-over", "long-key-at-limit", "long-key-over", "short-key-far-over"])
def test_client_request_limit(keyloom, tmp_path, roomy, roomy_store, key, size):
    roomy_store.delete(key)
    value = value_for_request_size(key, size)
    r = provision_one(keyloom, tmp_path, roomy.host_port, key, value)
    assert r.stdout == b"insert key  " + key + b"\n"
    if size <= CLIENT_LIMIT:
        assert (r.status, r.stderr) == (0, b""), r.err[-500:]
        assert roomy_store.get(key)[0] == value
    else:
        assert r.status == 2
        assert r.panic_lines() == [
            "panic: rpc error: code = ResourceExhausted desc = trying to send message larger than max "
            f"({size} vs. {CLIENT_LIMIT})\n"]
        assert roomy_store.get(key)[0] is None


BIG_COUNT = 200
BIG_SIZE = 1 << 20
LINE = 10_000  # letters per line of the multi-line values


@functools.lru_cache(maxsize=1)
def letter_pool():
    """4 MiB of random letters, without any period, from which the large values are cut."""
    to_letters = bytes(b"abcdefghijklmnopqrstuvwxyz"[b % 26] for b in range(256))
    return random.Random(20240601).randbytes(4 << 20).translate(to_letters)


def big_value(i):
    """1 MiB of letters, different for every i. Every fourth value is cut into lines (and so becomes a
    literal block); the others stay on one line (a plain scalar)."""
    start = i * 15_731 % (3 << 20)
    letters = letter_pool()[start:start + BIG_SIZE]
    if i % 4:
        return letters
    return b"\n".join(letters[j:j + LINE - 1] for j in range(0, BIG_SIZE, LINE))


def big_document(values):
    """The exported file, piece by piece: the top mapping, then one entry per value in key order."""
    yield b"big:\n"
    for i, value in enumerate(values):
        if b"\n" not in value:
            yield b"  v%03d: " % i + value + b"\n"
        else:
            yield b"  v%03d: |-\n" % i
            yield b"".join(b"    " + line + b"\n" for line in value.split(b"\n"))


def test_export_of_hundreds_of_megabytes_arrives_whole(keyloom, tmp_path, roomy, roomy_store):
    roomy_store.delete_prefix(b"/big/")
    values = [big_value(i) for i in range(BIG_COUNT)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:  # the store takes concurrent puts faster
        list(pool.map(lambda i: roomy_store.put(b"/big/v%03d" % i, values[i]), range(BIG_COUNT)))
    out = tmp_path / "big.yml"
    r = keyloom("-etcd", roomy.host_port, "-import", "-prefix", "/big/", "-file", str(out), "-timeout", "120s",
                timeout=300)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b""), r.err[-500:]
    with open(out, "rb") as f:
        for piece in big_document(values):
            got = f.read(len(piece))
            assert got == piece, f"the file differs from the expected document near: {piece[:40]!r}"
        assert f.read(1) == b"", "the file goes on after the document"
    out.unlink()
    roomy_store.delete_prefix(b"/big/")
