"""Round trip: random key sets are exported, the store is cleared, the file is provisioned back.

The store must then hold the same keys and values, apart from what the export cannot carry back:
keys the key tree absorbed, leaves whose key takes the explicit form (over 128 bytes or holding a
line break), texts that are not UTF-8 (they come back as their base64 text), keys without a leading
slash (they come back with one) and values that normalisation trimmed. An independent reader
(PyYAML) must read every leaf of the same file back as the same text.
"""
import base64
import random

import pytest
import yaml

from conftest import store_contents

SEGMENTS = [
    # plain words, digits and punctuation
    "app", "db", "port", "a1", "a10", "A", "x-y", "a.b", "a_b", "#x", "a#b", "a: b", "a:b", "-a", "?x", "[a]",
    "{b}", "*x", "&x", "!x", "%x", "@x", "`x", "'q'", '"dq"', "a,b", "|", ">", "~", "\\",
    # blanks and tabs
    " lead", "trail ", "in side", "\tt", "t\t",
    # words and numbers a YAML reader would resolve
    "yes", "No", "on", "OFF", "y", "n", "true", "False", "null", "NULL", "0x1F", "0o17", "017", "08", "1_000",
    "+1", "-5", "1.5", "1e3", ".5", ".inf", "-.Inf", ".nan", "12:30", "1:2:3", "12:60", "190:20:30",
    "2022-01-02", "2022-1-5 10:00:00", "2022-1-5T10:00:00Z", "2022-13-5", "0b101", "---", "...",
    "2022-02-29", "2022-1-5T10:00:00", "<<", "=",
    # non-ASCII
    "é", "中文", "\U0001F600", "a\u00a0b", "\u00a0", "x\u2028y", "\u2029", "\u0085x", "\ufeffbom",
    # empty and long
    "", "k" * 128, "k" * 129, "long " * 40,
    # line breaks and controls
    "a\nb", "\n", "cr\rlf", "nul\x00", "del\x7f",
]
VALUES = SEGMENTS + [
    "Hello\nWorld\n", "one\ntwo", "\nlead", "tail\n\n", "  indented\nblock\n", "\ttab-led\nblock",
    "x \ny", "a\r\nb", "trailing  \nblanks\t\n", "\x1b[0m", "a\u2028b", "\u00e9" * 300,
]
RAW = [b"\xff\xfe", b"bin\x80ary", bytes(range(256)), b"\xc3"]


def random_key(rng):
    depth = rng.choice([1, 1, 2, 2, 3, 4])
    segments = [rng.choice(SEGMENTS[:8]) if i < depth - 1 and rng.random() < 0.6 else rng.choice(SEGMENTS)
                for i in range(depth)]
    key = "/".join(segments).encode()
    if rng.random() < 0.05:
        key += b"/" + rng.choice(RAW)
    return key if rng.random() < 0.05 else b"/" + key


def random_value(rng):
    if rng.random() < 0.05:
        return rng.choice(RAW)
    return rng.choice(VALUES).encode()


def normalize(value):
    return b"\n".join(line.rstrip(b" \t") for line in value.split(b"\n"))


def fold(pairs):
    """The key tree the export builds, as nested dicts: a leaf absorbs every later key through it."""
    root = {}
    for key in sorted(pairs):
        segments = (key[1:] if key.startswith(b"/") else key).split(b"/")
        node = root
        for i, segment in enumerate(segments):
            last = i == len(segments) - 1
            child = node.get(segment)
            if child is None and segment not in node:
                node[segment] = pairs[key] if last else {}
            elif not isinstance(child, dict):
                node[segment] = pairs[key]
                break
            if last:
                break  # a key that ends at an inner node is never written
            node = node[segment]
    return root


def leaves(tree, path=()):
    for name, value in tree.items():
        if isinstance(value, dict):
            yield from leaves(value, path + (name,))
        else:
            yield path + (name,), value


def as_read_back(text):
    """How a text comes back through the file: bytes that are not UTF-8 as their base64 text."""
    try:
        text.decode()
        return text
    except UnicodeDecodeError:
        encoded = base64.b64encode(text)
        if len(encoded) < 70:
            return encoded
        return b"".join(encoded[i:i + 70] + b"\n" for i in range(0, len(encoded), 70))


def explicit(segment):
    """Keys over 128 bytes or with a line break are written in the explicit form."""
    try:
        segment.decode()
        size = len(segment)
    except UnicodeDecodeError:
        size = len(base64.b64encode(segment)) + 8
    return size > 128 or any(b in as_read_back(segment) for b in (b"\n", b"\r", "\u0085".encode()))


def expected_store(pairs, normalized):
    result = {}
    for path, value in leaves(fold(pairs)):
        if explicit(path[-1]):
            continue
        key = b"/" + b"/".join(as_read_back(s) for s in path)
        result[key] = as_read_back(normalize(value) if normalized else value)
    return result


def pyyaml_view(tree, normalized):
    """What PyYAML must read: every map, and every leaf as the same text (bytes for binary texts)."""
    def text(t):
        try:
            return t.decode()
        except UnicodeDecodeError:
            return t
    return {text(k): pyyaml_view(v, normalized) if isinstance(v, dict) else text(normalize(v) if normalized else v)
            for k, v in tree.items()}


@pytest.mark.parametrize("seed", range(12))
def test_round_trip(keyloom, tmp_path, endpoint, clean_store, seed):
    rng = random.Random(seed)
    pairs = {random_key(rng): random_value(rng) for _ in range(rng.randint(5, 60))}
    for key, value in pairs.items():
        clean_store.put(key, value)
    normalized = seed % 3 != 0
    out = tmp_path / "export.yml"
    r = keyloom("-etcd", endpoint, "-import", "-prefix", "", "-file", str(out), f"-normalize={normalized}")
    assert r.status == 0, r.err

    # The independent reader sees every leaf as the same text, never a number, boolean, null or date.
    assert yaml.safe_load(out.read_bytes()) == pyyaml_view(fold(pairs), normalized)

    clean_store.delete_prefix(b"/")
    for _, meta in clean_store.get_all():
        clean_store.delete(meta.key)
    r = keyloom("-etcd", endpoint, "-file", str(out))
    assert r.status == 0, r.err
    assert store_contents(clean_store, raw=True) == expected_store(pairs, normalized)
