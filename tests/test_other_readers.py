"""Other readers: PyYAML's safe_load reads an export back to the very texts of the store.

Tricky texts and seeded random ones are stored as values and as key segments, exported without
normalisation, and read with yaml.safe_load: every valid UTF-8 text must come back as the same
string (never a number, boolean, null, date, merge or value key), every other one as the same
bytes (!!binary). The same file provisioned into an emptied store gives back the same keys and
values; texts that are not UTF-8 come back as their base64 text.
"""
import base64
import random

import pytest
import yaml

from conftest import store_contents

NULLS = ["", "~", "null", "Null", "NULL", "nULL", "none", "None", "Nil"]
BOOLEANS = [
    "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
    "on", "On", "ON", "off", "Off", "OFF", "yES", "tRUE", "oN", "oFF", "t", "f", "o", "T", "F",
]
INTEGERS = [
    "0", "-0", "+0", "7", "+7", "-7", "08", "09", "017", "-017", "0o17", "0O17", "0o+17", "0b-101", "0x1f",
    "0x1F", "0X1F", "-0x1f", "0b101", "0B101", "+0b101", "1_000", "1__", "-1_0", "0b1_01", "0x_1", "0x_", "0b_",
    "0_", "-0_7", "0o_", "0X_", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
    "-9223372036854775809", "18446744073709551615", "18446744073709551616", "0xFFFFFFFFFFFFFFFF",
    "0x10000000000000000", "-0x8000000000000001", "+0xFFFFFFFFFFFFFFFF", "0777777777777777777777777",
    "0x", "0xg", "0b", "0b2", "1a", "_1", "+", "-", "+-1", "0x1_0000_0000_0000_0000",
]
FLOATS = [
    "1.5", "1.", "-1.", "+1.5", ".5", "-.5", "+.5", "1e3", "1E3", "1e+3", "1.0e+3", "1.5e-3", "+.5e-3", ".25e3",
    "1e-400", "1e400", "1.0e+400", "-1.0e+400", ".5e400", ".5E+400", "1_0.5", "1_.", "-1_._", "._5", "._",
    "._e+5", ".1_e+5", "-._5", "1.7976931348623157e308", "1.7976931348623159e308", "99999999999999999999",
    "1.2.3", "1e", "e3", ".e3", ".", "1.5e+", "_.5", "1,5", "0.1_",
]
SPECIAL_FLOATS = [
    ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN",
    ".nAn", ".Nan", "inf", "nan", "-inf", "+.nan", "Infinity", "NaN",
]
BASE60 = ["12:30", "12:55", "1:2:3", "-1_2:30", "190:20:30", "190:20:30.5", "1:2.5_", "+1:30", "0:30", "12:60",
          "1:2:3x", "00:00"]
TIMESTAMPS = [
    "2001-12-14", "2001-12-14T21:59:43.10-05:00", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10",
    "2001-12-14T21:59:43", "2001-12-14T21:59:43.10", "2001-12-14T21:59:43-05", "2001-12-14T21:59:43+5",
    "2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43Z", "2001-12-14  21:59:43", "2001-12-14\t21:59:43",
    "2001-12-14 21:59:43 \tZ", "2001-12-14 21:59:43.", "2001-12-14t1:00:00+05:30", "2022-1-5",
    "2022-1-5 10:00:00", "2022-1-5T10:00:00Z", "2022-1-5 10:00:00,25", "2022-1-5T10:00:00",
    "2022-1-5T10:00:00+1:00",
    # dates and times that do not exist
    "2022-02-29", "1900-02-29", "2001-02-30", "2001-13-01", "9999-99-99", "0000-00-00", "2022-1-5 24:00:00",
    "2001-1-1 99:99:99", "2000-02-29",
    # near misses
    "2022-13-5", "20222-1-5", "2001-12-14T21:59:43z", "2001-12-14 21:59:43 ", "2001-12-14T21:59:43Z+05",
    "2001-12-14x", "2001-12-14 ", "2001-12-14T", "2001-12-14 T21:59:43", "2001-12-14T21:59:4",
]
YAML11_KEYS = ["<<", "=", "<<<", "==", "<", "<=", "=~", "!", "&", "*", "|", ">", "%", "@", "`"]
BLANKS_AND_INDICATORS = [
    " ", "  ", " a", "a ", " a ", "\t", "a\tb", "t\t", "#", "#x", "a #b", "a#b", "a\t#b", ":", "a:", "a: b",
    "a:b", ": a", ":x", "a:\t", "a:\u00a0", "-", "- a", "-a", "--", "---", "--- a", "...", "... a", "?", "? a",
    "?x", "'", "''", "'q'", '"', '"dq"', "it's", "it's ", "a\\b", "\\", "[a]", "]", "{b}", "}", "a,b", ",",
    "%x", "@x", "`x", "!x", "&x", "*x", "|x", ">x", "a [b]", "{a: b}", "[1, 2]", "- - x",
]
CONTROLS_AND_BREAKS = [
    "\x00", "nul\x00", "\x01", "\x07\x08\x0b\x0c\x1b", "\x7f", "\x1b[0m", "\r", "a\rb", "cr\r", "\n", "a\nb",
    "a\nb\n", "\n\n", " \n", "a \nb", "\na", "a\r\nb", "\x85", "a\x85b", "\u2028", "a\u2028b", "\u2029",
    "x\u2029y", "yes\n", "1\n", "\ta\nb",
]
UNICODE = ["\ufeff", "\ufeffa", "\ufffe", "\uffff", "\U0001F600", "a\U0001F600", "\u00a0", "a\u00a0b", "\u00e9",
           "\u4e2d\u6587", "\u0080", "\u009f", "\ud7ff", "\ue000", "\U0010FFFF", "\uff11", "\u0661"]
RAW = [b"\xff", b"\xff\xfe", b"a\xc3", b"\xc3", b"\xed\xa0\x80", b"\xc0\x80", b"\xf4\x90\x80\x80", b"\x80",
       b"bin\x80ary", b"1\xff", b"\xfe2001-12-14", bytes(range(256)), b"\xff" + b"a" * 60]

LONG = ["1" * 400, "0x" + "f" * 200, "1." + "5" * 300, "k" * 127, "k" * 128, "k" * 129]

TRICKY = [t.encode() for t in NULLS + BOOLEANS + INTEGERS + FLOATS + SPECIAL_FLOATS + BASE60 + TIMESTAMPS +
          YAML11_KEYS + BLANKS_AND_INDICATORS + CONTROLS_AND_BREAKS + UNICODE + LONG] + RAW

# Pieces of random texts, weighted to what a YAML reader looks at: digits and the characters of
# numbers and dates, blanks, comment and quote marks, letters of YAML 1.1 words, some non-ASCII,
# now and then a control character or a byte that is not UTF-8.
PIECES = (
    [c.encode() for c in "0123456789"] * 6 +
    [c.encode() for c in "-+._:eExXoObB"] * 3 +
    [c.encode() for c in " #'\"<=~ynftoYNTFZ"] +
    [b" ", b"  ", b"\t", b"a", b"-", b":", b"_", b"2001-12-14", b"21:59:43", b"0x", b"0b", b".inf", b".nan",
     b"null", b"true", b"yes", b"e+", b"<<", b"---", b"..."] +
    [c.encode() for c in ["\u00e9", "\u00a0", "\u4e2d", "\U0001F600", "\u2028", "\u0085", "\ufeff"]]
)
RARE_PIECES = [bytes([c]) for c in list(range(0x20)) + [0x7f]] + [b"\xff", b"\x80", b"\xc3", b"\xed\xa0\x80"]


def random_text(rng):
    """A text of one to twelve pieces."""
    pieces = []
    for _ in range(rng.choice([1, 1, 2, 3, 4, 5, 6, 8, 12])):
        pieces.append(rng.choice(RARE_PIECES) if rng.random() < 0.05 else rng.choice(PIECES))
    return b"".join(pieces)


def is_utf8(text):
    """True when the bytes are valid UTF-8."""
    try:
        text.decode()
        return True
    except UnicodeDecodeError:
        return False


def as_loaded(text):
    """What safe_load must give for a text: the string, or the bytes of a text that is not UTF-8."""
    return text.decode() if is_utf8(text) else text


def as_provisioned(text):
    """What provisioning the export writes for a text: itself, or its base64 text (in lines of 70
    characters when it is that long) for a text that is not UTF-8."""
    if is_utf8(text):
        return text
    encoded = base64.b64encode(text)
    if len(encoded) < 70:
        return encoded
    return b"".join(encoded[i:i + 70] + b"\n" for i in range(0, len(encoded), 70))


def simple_key_segment(text):
    """Texts the export writes as a simple key, which provisioning reads back: no "/" (it would
    split the key), no line break, at most 128 bytes, and base64 that stays on its line."""
    if b"/" in text:
        return False
    if not is_utf8(text):
        return len(base64.b64encode(text)) < 70
    return len(text) <= 128 and not any(c in text.decode() for c in "\n\r\x85")


def put_all(store, pairs):
    """Puts the pairs, a hundred per transaction."""
    items = list(pairs.items())
    for i in range(0, len(items), 100):
        store.transaction(compare=[], success=[store.transactions.put(k, v) for k, v in items[i:i + 100]],
                          failure=[])


MISSING = "<missing>"


def differences(got, want):
    """The first entries in which two dicts differ, as (key, got, wanted), for a readable failure."""
    keys = sorted(set(got) | set(want), key=repr)
    pairs = [(k, got.get(k, MISSING), want.get(k, MISSING)) for k in keys]
    return [(k, g, w) for k, g, w in pairs if g is MISSING or w is MISSING or type(g) is not type(w) or g != w][:20]


def check_readers(keyloom, tmp_path, endpoint, store, prefix, texts):
    """Stores each text as a value and (where it can be) as a key segment, exports, and checks
    what PyYAML reads and what provisioning the export writes."""
    values = {f"{prefix}/v/{i}".encode(): text for i, text in enumerate(texts)}
    keys = {f"{prefix}/k/".encode() + text: b"x" for text in texts if simple_key_segment(text)}
    put_all(store, values)
    put_all(store, keys)
    out = tmp_path / "out.yml"
    r = keyloom("-etcd", endpoint, "-import", "-prefix", prefix, "-normalize=false", "-file", str(out))
    assert r.status == 0, r.err

    node = yaml.safe_load(out.read_bytes())
    for segment in prefix.strip("/").split("/"):
        node = node[segment]
    want_values = {str(i): as_loaded(text) for i, text in enumerate(texts)}
    want_keys = {as_loaded(key[len(prefix) + 3:]): "x" for key in keys}
    assert differences(node["v"], want_values) == []
    assert differences(node["k"], want_keys) == []
    assert set(node) == {"v", "k"}

    store.delete_prefix(b"/")
    r = keyloom("-etcd", endpoint, "-file", str(out))
    assert r.status == 0, r.err
    want = {key: as_provisioned(value) for key, value in values.items()}
    want.update({key[:len(prefix) + 3] + as_provisioned(key[len(prefix) + 3:]): b"x" for key in keys})
    assert differences(store_contents(store, raw=True), want) == []


def test_tricky_texts_read_back_as_the_same_texts(keyloom, tmp_path, endpoint, clean_store, prefix):
    check_readers(keyloom, tmp_path, endpoint, clean_store, prefix, TRICKY)


@pytest.mark.parametrize("seed", range(2))
def test_random_texts_read_back_as_the_same_texts(keyloom, tmp_path, endpoint, clean_store, prefix, seed):
    rng = random.Random(seed)
    texts = sorted({random_text(rng) for _ in range(3000)})
    check_readers(keyloom, tmp_path, endpoint, clean_store, prefix, texts)
