"""The export reads the store's range response field by field: protobuf lets a message's fields come
in any order, so a KeyValue whose value field comes before its key field must export the same file."""
import pytest

from fake_etcd import range_response

# Pairs in the store's byte order, with an empty value, a multi-line value, bytes that are not UTF-8
# and a value longer than its key.
PAIRS = [
    (b"/services/config/app/empty", b""),
    (b"/services/config/app/motd", b"Hello\nWorld\n"),
    (b"/services/config/app/port", b"8080"),
    (b"/services/config/app/raw", b"\xff\xfe\x00"),
    (b"/services/config/app/z", b"v" * 300),
]
EXPORTED = (b'services:\n  config:\n    app:\n      empty: ""\n      motd: |\n        Hello\n        World\n'
            b'      port: "8080"\n      raw: !!binary //4A\n      z: ' + b"v" * 300 + b"\n")


# Each case: the field order within each KeyValue, and whether the response holds etcd's header,
# revisions and count or only the keys and values (then nothing but the pairs' own fields lies
# between one pair and the next).
@pytest.mark.parametrize("value_first", [False, True], ids=["key-first", "value-first"])
@pytest.mark.parametrize("bare", [False, True], ids=["as-etcd-sends-it", "bare"])
def test_field_order_does_not_change_the_export(keyloom, tmp_path, fake_etcd, value_first, bare):
    server = fake_etcd(range=[range_response(PAIRS, value_first=value_first, bare=bare)])
    r = keyloom("-etcd", server.endpoint, "-import", "-file", "out.yml", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "out.yml").read_bytes() == EXPORTED
