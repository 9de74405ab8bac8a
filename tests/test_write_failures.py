"""The export's output file: failures to create it or to write into it, what the file holds
afterwards, and that it is closed before the failure report on every way out."""
import contextlib
import errno
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import time

import pytest

from conftest import BIN, SYNC_BIN, Run, run_keyloom
from etcd_procs import short_tmpdir

DEAD = "127.0.0.1:1"  # nothing listens here
NOBODY = 65534
PAGE = 4096


@pytest.fixture
def shared_dir():
    """A working directory that an unprivileged user can reach (pytest's own are private to root)."""
    path = short_tmpdir()
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def unprivileged():
    """Runs the binary as an ordinary user, for whom permission bits count: when the tests run as root,
    as the user nobody, from a copy of the binary that nobody can reach; otherwise as they are."""
    if os.geteuid() != 0:
        yield lambda *args, cwd: run_keyloom(*args, cwd=cwd, timeout=120)
        return

    def drop():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)

    directory = short_tmpdir()
    binary = os.path.join(directory, "keyloom")
    shutil.copy(BIN, binary)
    os.chmod(binary, 0o755)
    yield lambda *args, cwd: run_keyloom(*args, cwd=cwd, preexec_fn=drop, timeout=120, binary=binary)
    shutil.rmtree(directory, ignore_errors=True)


def test_file_in_a_read_only_directory(unprivileged, shared_dir):
    locked = os.path.join(shared_dir, "locked")
    os.mkdir(locked, 0o555)
    os.chmod(locked, 0o555)
    for name in (os.path.join(locked, "out.yml"), "locked/out.yml"):
        r = unprivileged("-etcd", DEAD, "-import", "-file", name, "-timeout", "60s", cwd=shared_dir)
        assert r.status == 2
        assert (r.stdout, r.err) == (b"", f"panic: open {name}: permission denied\n")
        assert r.seconds < 30  # no store request was waited for
        assert os.listdir(locked) == []


def test_existing_file_that_may_not_be_written(unprivileged, shared_dir):
    path = os.path.join(shared_dir, "out.yml")
    with open(path, "w") as f:
        f.write("old content\n")
    os.chmod(path, 0o444)
    r = unprivileged("-etcd", DEAD, "-import", "-file", "out.yml", "-timeout", "60s", cwd=shared_dir)
    assert r.status == 2
    assert (r.stdout, r.err) == (b"", "panic: open out.yml: permission denied\n")
    with open(path) as f:
        assert f.read() == "old content\n"  # not truncated


@pytest.mark.parametrize("name", [".", "sub", "sub/", "./sub/.."])
def test_file_that_is_a_directory(keyloom, tmp_path, name):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "keep").write_text("x")
    r = keyloom("-etcd", DEAD, "-import", "-file", name, "-timeout", "60s", cwd=tmp_path)
    assert r.status == 2
    assert (r.stdout, r.err) == (b"", f"panic: open {name}: is a directory\n")
    assert r.seconds < 30  # no store request was waited for
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sub"]
    assert (tmp_path / "sub" / "keep").read_text() == "x"


def limit_file_size(size):
    """In the child: files may grow to `size` bytes; a write beyond fails (EFBIG) instead of killing it."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


@pytest.fixture
def many_keys(clean_store):
    """Keys whose export is a few hundred kilobytes, so that it reaches the file in several pieces."""
    for i in range(300):
        clean_store.put(f"/w/k{i}", f"value {i} " + "x" * 1000 + "\nsecond line")
    return clean_store


@contextlib.contextmanager
def small_disk(path, size):
    """A tmpfs of `size` bytes mounted at path while the block runs; skips the test where mounting is not allowed."""
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"a tmpfs cannot be mounted here: {mounted.stderr.decode().strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


OLD_FILE = b"old content\n" * 100


# Each case: what keeps the new document from fitting (a file size limit or a full disk) and where
# it runs out, as a fraction of the document; the report names the reason. The room is made before
# anything is written, so the old file stays as it was, byte for byte and the same file.
@pytest.mark.parametrize("limit, fraction, reason", [
    pytest.param("size", 0, "file too large", id="size-limit-0%"),
    pytest.param("size", 0.5, "file too large", id="size-limit-50%"),
    pytest.param("size", 0.999, "file too large", id="size-limit-99.9%"),
    pytest.param("disk", 0.5, "no space left on device", id="full-disk-50%"),
    pytest.param("disk", 0.999, "no space left on device", id="full-disk-99.9%"),
])
def test_a_document_that_does_not_fit_keeps_the_old_file(keyloom, tmp_path, endpoint, many_keys, limit, fraction,
                                                          reason):
    whole = tmp_path / "whole.yml"
    r = keyloom("-etcd", endpoint, "-import", "-prefix", "/w/", "-file", str(whole))
    assert r.status == 0, r.err
    document = whole.read_bytes()
    assert len(document) > 300_000

    room = int(len(document) * fraction)
    with contextlib.ExitStack() as stack:
        if limit == "disk":
            # The disk holds the whole pages of the document's first `room` bytes, the old file's page among them.
            directory = stack.enter_context(small_disk(tmp_path / "disk", room // PAGE * PAGE))
            preexec_fn = None
        else:
            directory, preexec_fn = tmp_path, limit_file_size(room)
        out = directory / "out.yml"
        out.write_bytes(OLD_FILE)
        before = os.stat(out)
        r = keyloom("-etcd", endpoint, "-import", "-prefix", "/w/", "-file", str(out), preexec_fn=preexec_fn)
        assert r.status == 2
        assert r.stdout == b""
        assert r.err == f"panic: yaml: write error: write {out}: {reason}\n"
        assert out.read_bytes() == OLD_FILE
        assert os.stat(out).st_ino == before.st_ino
        assert not [name for name in os.listdir(directory) if name.startswith(".keyloom-export-")]


def fill(directory):
    """Writes a file into directory until its disk is full."""
    fd = os.open(directory / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"x" * PAGE)
    except OSError as error:
        assert error.errno == errno.ENOSPC
    finally:
        os.close(fd)


def test_a_full_disk_still_takes_a_document_that_fits_the_old_room(keyloom, tmp_path, endpoint, many_keys):
    # The new document is written over the old content and the file is cut after it: no more room is needed.
    whole = tmp_path / "whole.yml"
    r = keyloom("-etcd", endpoint, "-import", "-prefix", "/w/", "-file", str(whole))
    assert r.status == 0, r.err
    document = whole.read_bytes()
    with small_disk(tmp_path / "disk", len(document) + 4 * PAGE) as disk:
        out = disk / "out.yml"
        out.write_bytes(b"a longer earlier export\n" * (len(document) // 24 + 1))
        before = os.stat(out)
        fill(disk)
        r = keyloom("-etcd", endpoint, "-import", "-prefix", "/w/", "-file", str(out))
        assert (r.status, r.err) == (0, "")
        assert out.read_bytes() == document
        assert os.stat(out).st_ino == before.st_ino


def test_file_in_a_read_only_directory_is_written_in_place(unprivileged, shared_dir, endpoint, clean_store):
    # No file can be made beside it, so it cannot be replaced whole: it is written over as before.
    clean_store.put("/services/config/app/port", "8080")
    locked = os.path.join(shared_dir, "locked")
    os.mkdir(locked)
    path = os.path.join(locked, "out.yml")
    with open(path, "wb") as f:
        f.write(b"a much longer earlier export than the new one\n" * 10)
    if os.geteuid() == 0:
        os.chown(path, NOBODY, NOBODY)
    os.chmod(locked, 0o555)
    before = os.stat(path)
    r = unprivileged("-etcd", endpoint, "-import", "-file", path, cwd=shared_dir)
    assert (r.status, r.err) == (0, "")
    with open(path, "rb") as f:
        assert f.read() == b"services:\n  config:\n    app:\n      port: \"8080\"\n"
    assert os.stat(path).st_ino == before.st_ino
    assert os.listdir(locked) == ["out.yml"]


def big_values(store, tag):
    """300 values of 100 KB, each telling its key and `tag`, so that two exports of them differ throughout."""
    for i in range(300):
        store.put(f"/big/v{i:03d}", f"{tag} {i} " + tag * 100_000)


def test_export_killed_mid_way_leaves_the_old_file_or_the_new(keyloom, tmp_path, endpoint, clean_store):
    out, new = tmp_path / "out.yml", tmp_path / "new.yml"
    big_values(clean_store, "o")
    assert keyloom("-etcd", endpoint, "-import", "-prefix", "/big/", "-file", str(out)).status == 0
    old_document = out.read_bytes()
    big_values(clean_store, "n")
    assert keyloom("-etcd", endpoint, "-import", "-prefix", "/big/", "-file", str(new)).status == 0
    new_document = new.read_bytes()
    rng = random.Random(7)
    for attempt in range(8):
        out.write_bytes(old_document)
        seen = {"out.yml", "new.yml"}
        changed = os.stat(out).st_mtime_ns
        proc = subprocess.Popen([BIN, "-etcd", endpoint, "-import", "-prefix", "/big/", "-file", str(out)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Once the new content starts to be written (a file appears beside it, or it changes), the
        # export is killed at once or a little later.
        while proc.poll() is None and set(os.listdir(tmp_path)) == seen and os.stat(out).st_mtime_ns == changed:
            pass
        time.sleep(rng.uniform(0, 0.05) if attempt else 0)
        proc.kill()
        proc.wait()
        assert out.read_bytes() in (old_document, new_document), f"attempt {attempt}: a mix of both"
        for name in set(os.listdir(tmp_path)) - seen:  # what a killed export leaves beside the file
            assert name.startswith(".keyloom-export-")
            os.unlink(tmp_path / name)


@pytest.fixture(scope="module")
def strace():
    probe = subprocess.run(["strace", "-f", "-o", os.devnull, "true"], capture_output=True) \
        if shutil.which("strace") else None
    if probe is None or probe.returncode != 0:
        pytest.skip("strace is not available or may not trace here")


def traced(tmp_path, args, binary=BIN, calls="open,openat,close,write"):
    """Runs the binary under strace; returns the run and the traced calls (opens, closes and writes
    unless told) in order."""
    log = tmp_path / "trace.log"
    argv = ["strace", "-f", "-qq", "-s", "4096", "-e", "trace=" + calls, "-o", str(log),
            os.path.abspath(binary)] + list(args)
    start = time.monotonic()
    proc = subprocess.run(argv, capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
    return Run(proc, time.monotonic() - start), log.read_text(errors="replace").splitlines()


def output_file_events(trace, name):
    """From a trace: the descriptor the output file was opened as, whether it was closed, and whether that
    close came before the failure report was written to standard error."""
    fd = closed_at = report_at = None
    for i, line in enumerate(trace):
        if fd is None:
            m = re.search(r'open(?:at)?\((?:AT_FDCWD, )?"' + re.escape(name) + r'", [^)]*O_CREAT[^)]*\)\s+= (\d+)',
                          line)
            if m:
                fd = int(m.group(1))
            continue
        if closed_at is None and re.search(r"\bclose\(" + str(fd) + r"\b", line):
            closed_at = i
        if report_at is None and re.search(r'\bwrite\(2, "panic: ', line):
            report_at = i
    return fd, closed_at, report_at


# Each case: how the export ends. The file is closed on every way out, before any failure report.
@pytest.mark.parametrize("how", ["success", "range-fails", "write-fails"])
def test_output_file_is_closed_on_every_way_out(tmp_path, endpoint, many_keys, strace, how):
    out = "/dev/full" if how == "write-fails" else str(tmp_path / "out.yml")
    etcd, timeout = (DEAD, "1s") if how == "range-fails" else (endpoint, "60s")
    r, trace = traced(tmp_path, ["-etcd", etcd, "-import", "-prefix", "/w/", "-file", out, "-timeout", timeout])
    fd, closed_at, report_at = output_file_events(trace, out)
    assert fd is not None, "the output file was not opened for writing"
    assert closed_at is not None, "the output file was never closed"
    if how == "success":
        assert (r.status, r.stderr) == (0, b""), r.err
        assert report_at is None
    else:
        assert r.status == 2
        assert report_at is not None and closed_at < report_at, "the report was written before the close"


# Each case: a file written beside its name and renamed over it, the export's and keyloom-sync's
# saved plan. Its content reaches the disk before the rename, and the directory after it, so that
# after a crash the name holds the old file or the new one.
@pytest.mark.parametrize("program", ["export", "saved plan"])
def test_a_renamed_file_is_flushed_before_and_its_directory_after(tmp_path, endpoint, clean_store, strace, program):
    clean_store.put("/services/config/app/port", "8080")
    directory = os.path.realpath(tmp_path)
    out = os.path.join(directory, "out.yml")
    with open(out, "wb") as f:
        f.write(b"old\n")
    if program == "export":
        binary, args = BIN, ["-etcd", endpoint, "-import", "-file", out]
    else:
        (tmp_path / "boot.yml").write_text("a: 1\n")
        binary, args = SYNC_BIN, ["-etcd", endpoint, "-file", str(tmp_path / "boot.yml"), "-dry-run", "-out", out]
    r, trace = traced(tmp_path, args, binary, "openat,fsync,rename,renameat,renameat2")
    assert r.status in (0, 1), r.err

    def first(pattern, start=0):
        """The index of the first traced call from `start` on that matches, and its match."""
        for i in range(start, len(trace)):
            m = re.search(pattern, trace[i])
            if m:
                return i, m
        raise AssertionError(f"no call matches {pattern}")
    renamed, m = first(r'rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", (?:AT_FDCWD, )?"' + re.escape(out) + r'"[^)]*\)\s+= 0')
    opened, temp = first(r'openat\(AT_FDCWD, "' + re.escape(m.group(1)) + r'", [^)]*\)\s+= (\d+)')
    synced, _ = first(r"fsync\(" + temp.group(1) + r"\)\s+= 0", opened)
    assert synced < renamed
    opened_dir, dir_fd = first(r'openat\(AT_FDCWD, "' + re.escape(directory) + r'", [^)]*O_DIRECTORY[^)]*\)\s+= (\d+)',
                               renamed)
    first(r"fsync\(" + dir_fd.group(1) + r"\)\s+= 0", opened_dir)
