"""Fixtures for the black-box tests: the built binary, the test etcd and an independent client."""
import os
import shutil
import subprocess
import time
import uuid

import etcd3
import pytest

from etcd_cluster import Cluster
from etcd_procs import Pki, short_tmpdir

BIN = os.environ.get("KEYLOOM_BIN") or os.path.join(os.path.dirname(__file__), "..", "build", "keyloom")
SYNC_BIN = os.path.join(os.path.dirname(BIN), "keyloom-sync")  # built beside keyloom

USAGE = (
    "Usage of {prog}:\n"
    "  -etcd string\n"
    "    \tetcd endpoint (default \"127.0.0.1:2379\")\n"
    "  -file string\n"
    "    \tBootstrap yaml file (default \"file.yml\")\n"
    "  -import\n"
    "    \tImport data from etcd\n"
    "  -normalize\n"
    "    \tNormalize string data (default true)\n"
    "  -prefix string\n"
    "    \tPrefix for import (default \"/services/config\")\n"
    "  -timeout duration\n"
    "    \tetcd request timeout (default 3s)\n"
)


class Run:
    """One finished run of the binary: exit status, output bytes and wall time."""

    def __init__(self, proc, seconds):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.seconds = seconds

    @property
    def err(self):
        return self.stderr.decode("utf-8", "surrogateescape")

    def panic_lines(self):
        """The failure report: stderr without the store client's JSON diagnostic lines."""
        return [l for l in self.err.splitlines(keepends=True) if not l.startswith("{")]


def run_keyloom(*args, cwd=None, prog=None, preexec_fn=None, timeout=60, binary=BIN):
    """Runs the binary with args; prog, when given, is the program name it sees as argv[0]."""
    binary = os.path.abspath(binary)
    argv = [prog or binary] + list(args)
    start = time.monotonic()
    proc = subprocess.run(argv, executable=binary, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL,
                          preexec_fn=preexec_fn, timeout=timeout)
    return Run(proc, time.monotonic() - start)


@pytest.fixture(autouse=True)
def no_etcdctl_settings(monkeypatch):
    """keyloom reads etcdctl's variables: every test starts without any and sets those it needs."""
    for name in list(os.environ):
        if name.startswith("ETCDCTL_"):
            monkeypatch.delenv(name)


@pytest.fixture
def keyloom():
    return run_keyloom


@pytest.fixture
def keyloom_sync():
    """Runs keyloom-sync as keyloom() runs keyloom."""
    def run(*args, **kwargs):
        return run_keyloom(*args, binary=SYNC_BIN, **kwargs)
    return run


@pytest.fixture(scope="session")
def endpoint():
    ep = os.environ.get("KEYLOOM_TEST_ETCD")
    if not ep:
        pytest.skip("KEYLOOM_TEST_ETCD not set (run the tests through `make test`)")
    return ep


@pytest.fixture(scope="session")
def store(endpoint):
    host, port = endpoint.rsplit(":", 1)
    return etcd3.client(host=host, port=int(port))


@pytest.fixture
def prefix():
    """A key prefix no other test uses."""
    return "/t/" + uuid.uuid4().hex


@pytest.fixture
def clean_store(store):
    """Provisioning writes from the root of the key space: start each test from an empty store."""
    store.delete_prefix(b"/")
    for _, meta in store.get_all():  # keys that do not begin with "/"
        store.delete(meta.key)
    return store


@pytest.fixture(scope="module")
def pki():
    """A test certificate authority with a server certificate (tests/etcd_procs.py), per test module."""
    directory = short_tmpdir()
    yield Pki(directory)
    shutil.rmtree(directory, ignore_errors=True)


def build_preload_library(tmp_path_factory, name, source, *libraries):
    """Compiles C source into a shared library to preload (LD_PRELOAD); returns its path."""
    directory = tmp_path_factory.mktemp(name)
    (directory / f"{name}.c").write_text(source)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", f"{name}.so", f"{name}.c", *libraries], cwd=directory,
                   check=True)
    return str(directory / f"{name}.so")


def store_contents(store, raw=False):
    """Every key of the store with its value, as text (or as bytes when raw)."""
    if raw:
        return {meta.key: value for value, meta in store.get_all()}
    return {meta.key.decode(): value.decode() for value, meta in store.get_all()}


@pytest.fixture
def fake_etcd():
    """Starts stand-ins for etcd that answer from scripts (tests/fake_etcd.py): fake_etcd(put=[...],
    range=[...]) returns a started server; every server is stopped after the test."""
    from fake_etcd import FakeEtcd

    servers = []

    def start(**scripts):
        servers.append(FakeEtcd(**scripts))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def single(tmp_path):
    """A one-member store of its own, which a test may kill and restart."""
    c = Cluster(str(tmp_path / "single"), 1)
    try:
        c.start()
        yield c
    finally:
        c.stop()
