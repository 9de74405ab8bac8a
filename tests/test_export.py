"""Export: what `-import` writes for the keys in the store, and how it fails."""
import os
import threading

import pytest

from conftest import store_contents
from fake_etcd import range_response


def put_all(store, pairs):
    for key, value in pairs.items():
        store.put(key, value)


def export(keyloom, tmp_path, endpoint, *args):
    out = tmp_path / "out.yml"
    r = keyloom("-etcd", endpoint, "-import", "-file", str(out), *args)
    return r, (out.read_bytes() if out.exists() else None)


def test_typical_export(keyloom, tmp_path, endpoint, clean_store):
    put_all(clean_store, {
        "/services/config/app/motd": "Hello\nWorld\n",
        "/services/config/app/name": "billing api",
        "/services/config/app/port": "8080",
        "/services/config/db/host": "db1",
        "/services/config/db/opts": "",
        "/services/other/x": "not exported",
    })
    r, out = export(keyloom, tmp_path, endpoint)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    assert out == (
        b"services:\n"
        b"  config:\n"
        b"    app:\n"
        b"      motd: |\n"
        b"        Hello\n"
        b"        World\n"
        b"      name: billing api\n"
        b"      port: \"8080\"\n"
        b"    db:\n"
        b"      host: db1\n"
        b"      opts: \"\"\n"
    )


def test_no_keys_gives_an_empty_text(keyloom, tmp_path, endpoint, clean_store):
    clean_store.put("/elsewhere", "x")
    r, out = export(keyloom, tmp_path, endpoint)
    assert r.status == 0, r.err
    assert out == b'""\n'


@pytest.mark.parametrize("pairs, prefix, expected", [
    # The prefix selects bytes, not path segments; the whole key is kept.
    ({"/services/config/x": "1", "/services/configuration/x": "2"}, "/services/config",
     b"services:\n  config:\n    x: \"1\"\n  configuration:\n    x: \"2\"\n"),
    # A key equal to the prefix absorbs every key beneath it; the last in order wins.
    ({"/services/config": "x", "/services/config/app/port": "8080"}, "/services/config",
     b"services:\n  config: \"8080\"\n"),
    ({"/a/b": "1", "a": "2", "b": "3"}, "", b"a:\n  b: \"1\"\nb: \"3\"\n"),
    ({"/p\xff": "x"}, "/p", b"!!binary cP8=: x\n"),
])
def test_prefix_selection_and_key_folding(keyloom, tmp_path, endpoint, clean_store, pairs, prefix, expected):
    for key, value in pairs.items():
        clean_store.put(key.encode("latin-1") if "\xff" in key else key, value)
    r, out = export(keyloom, tmp_path, endpoint, "-prefix", prefix)
    assert r.status == 0, r.err
    assert out == expected


@pytest.mark.parametrize("value, normalized, kept", [
    ("a b ", b"v: a b\n", b"v: 'a b '\n"),
    ("a \nb", b"v: |-\n  a\n  b\n", b'v: "a \\nb"\n'),
    ("x\t", b"v: x\n", b'v: "x\\t"\n'),
    (" \t ", b'v: ""\n', b'v: " \\t "\n'),
    ("a \r\nb", b'v: "a \\r\\nb"\n', b'v: "a \\r\\nb"\n'),
])
def test_normalisation_on_and_off(keyloom, tmp_path, endpoint, clean_store, value, normalized, kept):
    clean_store.put("/v", value)
    r, out = export(keyloom, tmp_path, endpoint, "-prefix", "/v")
    assert r.status == 0, r.err
    assert out == normalized
    r, out = export(keyloom, tmp_path, endpoint, "-prefix", "/v", "-normalize=false")
    assert r.status == 0, r.err
    assert out == kept


def test_keys_are_never_normalised(keyloom, tmp_path, endpoint, clean_store):
    clean_store.put("/k ", "v ")
    r, out = export(keyloom, tmp_path, endpoint, "-prefix", "/k")
    assert out == b"'k ': v\n"


def test_binary_values_are_written_in_base64(keyloom, tmp_path, endpoint, clean_store):
    import base64
    clean_store.put("/b/short", b"\xff\xfe")
    clean_store.put("/b/long", bytes(range(256)))
    r, out = export(keyloom, tmp_path, endpoint, "-prefix", "/b", "-normalize=false")
    assert r.status == 0, r.err
    encoded = base64.b64encode(bytes(range(256)))
    block = b"".join(b"    " + encoded[i:i + 70] + b"\n" for i in range(0, len(encoded), 70))
    assert out == b"b:\n  long: !!binary |\n" + block + b"  short: !!binary //4=\n"


def test_write_failure_is_reported(keyloom, tmp_path, endpoint, clean_store):
    clean_store.put("/k", "v")
    r = keyloom("-etcd", endpoint, "-import", "-prefix", "/k", "-file", "/dev/full")
    assert r.status == 2
    assert r.err == "panic: yaml: write error: write /dev/full: no space left on device\n"


def test_exported_file_provisions_the_same_keys(keyloom, tmp_path, endpoint, clean_store):
    pairs = {
        "/services/config/app/motd": "Hello\nWorld\n",
        "/services/config/app/port": "8080",
        "/services/config/app/flags/yes": "no",
        "/services/config/db/dsn": "postgres://u@db1:5432/x?sslmode=disable",
        "/services/config/db/empty": "",
        "/services/config/é/\u00a0": "# not a comment",
    }
    put_all(clean_store, pairs)
    r, _ = export(keyloom, tmp_path, endpoint)
    assert r.status == 0, r.err
    clean_store.delete_prefix("/")
    r = keyloom("-etcd", endpoint, "-file", str(tmp_path / "out.yml"))
    assert r.status == 0, r.err
    assert store_contents(clean_store) == pairs


OLD_EXPORT = b"services:\n  config:\n    app:\n      port: \"8080\"\n"


# Each case: the store (a real one, a stand-in for a cut response, or none), the timeout and the
# failure report. The file holds an earlier export; a failed export must leave it as it was.
@pytest.mark.parametrize("store, timeout, report", [
    pytest.param("unreachable", "300ms", "context deadline exceeded", id="unreachable"),
    pytest.param("real", "0s", "context deadline exceeded", id="deadline"),
    pytest.param("cut", "10s", "the store returned only part of the range", id="partial-range"),
])
def test_failed_export_keeps_the_file(keyloom, tmp_path, endpoint, fake_etcd, store, timeout, report):
    target = {"unreachable": lambda: "127.0.0.1:1", "real": lambda: endpoint,
              "cut": lambda: fake_etcd(range=[range_response([(b"/services/config/a", b"1")], more=True)]).endpoint}
    out = tmp_path / "out.yml"
    out.write_bytes(OLD_EXPORT)
    r = keyloom("-etcd", target[store](), "-import", "-file", str(out), "-timeout", timeout)
    assert (r.status, r.stdout) == (2, b"")
    assert r.panic_lines() == [f"panic: {report}\n"]
    assert out.read_bytes() == OLD_EXPORT


def test_failed_export_still_creates_a_missing_file(keyloom, tmp_path):
    r = keyloom("-etcd", "127.0.0.1:1", "-import", "-file", "new.yml", "-timeout", "200ms", cwd=tmp_path)
    assert r.status == 2
    assert (tmp_path / "new.yml").read_bytes() == b""


def read_fifo(path, received):
    """Thread body: reads the FIFO at path until its writer closes it."""
    with open(path, "rb") as f:
        received.append(f.read())


# Each case: what -file leads to besides a file named on its own: standard output as a pipe, standard
# output as a regular file holding a longer earlier export (opened without emptying it, as `1<>file`
# does), and a FIFO. Each gets exactly the document.
@pytest.mark.parametrize("where", ["stdout-pipe", "stdout-file", "fifo"])
def test_export_to_standard_output_and_a_fifo(keyloom, tmp_path, endpoint, clean_store, where):
    clean_store.put("/services/config/app/port", "8080")
    path, preexec_fn, received = "/dev/stdout", None, []
    if where == "stdout-file":
        (tmp_path / "stdout.yml").write_bytes(b"a much longer earlier export than the new one\n" * 10)
        preexec_fn = lambda: os.dup2(os.open(tmp_path / "stdout.yml", os.O_RDWR), 1)
    elif where == "fifo":
        path = str(tmp_path / "fifo")
        os.mkfifo(path)
        reader = threading.Thread(target=read_fifo, args=(path, received))
        reader.start()
    before = os.stat(tmp_path / "stdout.yml") if where == "stdout-file" else None
    r = keyloom("-etcd", endpoint, "-import", "-file", path, preexec_fn=preexec_fn)
    assert (r.status, r.err) == (0, "")
    if before:  # written in place: the shell's descriptor still leads to it
        assert os.stat(tmp_path / "stdout.yml").st_ino == before.st_ino
    if where == "fifo":
        reader.join()
    written = {"stdout-pipe": lambda: r.stdout, "stdout-file": lambda: (tmp_path / "stdout.yml").read_bytes(),
               "fifo": lambda: received[0]}
    assert written[where]() == OLD_EXPORT


NOBODY = 65534


# Each case: how -file leads to the earlier export. A file with one name is replaced whole (a new file
# beside it, renamed over it) and keeps its owner and mode; through a symbolic link, the link stays
# and its target is replaced; a file with a second hard link is emptied and written in place, so
# that both names still share it.
@pytest.mark.parametrize("link", ["none", "symbolic", "hard"])
def test_export_replaces_the_file_whole_or_through_links_in_place(keyloom, tmp_path, endpoint, clean_store, link):
    clean_store.put("/services/config/app/port", "8080")
    real = tmp_path / "real.yml"
    real.write_bytes(b"a much longer earlier export than the new one\n" * 10)
    real.chmod(0o640)
    if os.geteuid() == 0:
        os.chown(real, NOBODY, NOBODY)  # an owner other than the exporting user's
    other = tmp_path / "other.yml"
    if link == "symbolic":
        other.symlink_to(real)
    elif link == "hard":
        os.link(real, other)
    else:
        other = real
    before = os.stat(real)
    r = keyloom("-etcd", endpoint, "-import", "-file", str(other))
    assert (r.status, r.err) == (0, "")
    after = os.stat(real)
    assert (after.st_mode, after.st_uid, after.st_gid, after.st_nlink) == \
        (before.st_mode, before.st_uid, before.st_gid, before.st_nlink)
    assert (after.st_ino == before.st_ino) == (link == "hard")
    assert os.path.islink(other) == (link == "symbolic")
    assert os.stat(other).st_ino == after.st_ino
    assert real.read_bytes() == other.read_bytes() == OLD_EXPORT
    assert sorted(os.listdir(tmp_path)) == sorted({"real.yml", other.name})  # no temporary file left
