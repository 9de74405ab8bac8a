"""keyloom-sync's store client moving on from an endpoint that stops answering, while another one
serves: the lease renewals of the apply lock and of a watcher's registration, and the requests'
attempts. The endpoints are loopback relays (tcp_proxy.py) or scripted stand-ins (fake_etcd.py) in
front of the test etcd; the store is checked with etcdctl."""
import json
import subprocess
import threading
import time

import pytest

from conftest import SYNC_BIN, run_keyloom
from etcd_cluster import wait_until
from etcd_procs import etcdctl
from etcd_proxy import EtcdProxy
from fake_etcd import Abort
from tcp_proxy import TcpProxy
from watch_run import WatchRun

import grpc


@pytest.fixture
def relays(endpoint):
    """Starts loopback relays to the test etcd: relays(n) returns n of them; all closed after the test."""
    made = []

    def start(count):
        made.extend(TcpProxy(endpoint) for _ in range(count))
        return made[-count:]
    yield start
    for relay in made:
        relay.close()


def stored_count(endpoint, prefix):
    done = etcdctl(endpoint, "get", prefix, "--prefix", "--keys-only", "--limit", "1", "-w", "json")
    return int(json.loads(done.stdout).get("count", 0))


def stored_value(endpoint, key):
    done = etcdctl(endpoint, "get", key, "--print-value-only")
    return done.stdout.decode().rstrip("\n")


def bootstrap(path, prefix, count):
    """A file of `count` keys under `prefix` (an absolute key path)."""
    lines = []
    indent = ""
    for part in prefix.strip("/").split("/"):
        lines.append(f"{indent}{part}:")
        indent += "  "
    lines += [f"{indent}key{i:06}: value {i}" for i in range(count)]
    path.write_text("\n".join(lines) + "\n")


# The first endpoint freezes while a large apply is under way: the apply's requests and the renewals
# of its lock's lease (5 s to live) go on through the second one, and the apply completes.
def test_an_apply_completes_through_the_second_endpoint_while_the_first_is_frozen(tmp_path, endpoint, prefix,
                                                                                  relays):
    count = 60_000
    bootstrap(tmp_path / "boot.yml", prefix, count)
    first, second = relays(2)
    argv = [SYNC_BIN, "-etcd", f"{first.endpoint},{second.endpoint}", "-file", "boot.yml", "-prefix", prefix + "/",
            "-quiet"]
    apply = subprocess.Popen(argv, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: stored_count(endpoint, prefix + "/") > 0 or apply.poll() is not None, 120,
                   "the apply to begin", interval_s=0.05)
        first.freeze()
        out, err = apply.communicate(timeout=300)
    finally:
        apply.kill()
    assert apply.returncode == 0, out + err[-3000:]
    assert out.splitlines()[-1].startswith(f"applied {count} changes in "), out
    assert stored_count(endpoint, prefix + "/") == count


# Of three endpoints, the first two go on taking requests and never answer again: the watcher's registration stays
# renewed through the third, so it stays active (neither demoted nor flapping) and heals drift.
def test_a_watcher_keeps_its_registration_through_the_one_endpoint_that_answers(tmp_path, endpoint, prefix,
                                                                                relays):
    bootstrap(tmp_path / "boot.yml", prefix, 20)
    silent = relays(2)
    endpoints = ",".join([r.endpoint for r in silent] + [endpoint])
    run = WatchRun(SYNC_BIN, "-watch", "-etcd", endpoints, "-file", "boot.yml", "-prefix", prefix + "/",
                   cwd=tmp_path)
    try:
        run.wait_for(" watching ", limit_s=60)
        # Connected, the two go mute: their connections stay up, and nothing comes back.
        for relay in silent:
            relay.mute()
        # Several lease lifetimes (10 s each) pass, with drift to heal meanwhile (a key once each: a
        # key healed often is given up on for a while).
        end = time.monotonic() + 25
        for i in range(20):
            if time.monotonic() > end:
                break
            key = f"{prefix}/key{i:06}"
            etcdctl(endpoint, "put", key, "drifted")
            try:
                wait_until(lambda: stored_value(endpoint, key) == f"value {i}", 30, "the drift to be healed",
                           interval_s=0.2)
            except AssertionError as e:
                raise AssertionError(f"{e}: {stored_value(endpoint, key)!r}; lines:\n" + "\n".join(run.all_lines())
                                     + "\nstderr:\n" + run.stderr()[-3000:]) from None
            time.sleep(2)
        lines = run.all_lines()
        assert not [line for line in lines if "demoted" in line or "standby" in line or "active:" in line], lines
        assert run.stop()[0] == 0
    finally:
        run.kill()


class Silent:
    """A gRPC server on a free loopback port that takes every call and never answers it (until closed)."""

    def __init__(self):
        from concurrent import futures
        self._release = threading.Event()
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
        self._server.add_generic_rpc_handlers((self,))
        self.endpoint = "127.0.0.1:%d" % self._server.add_insecure_port("127.0.0.1:0")
        self._server.start()

    def service(self, details):
        def hold(request, context):
            self._release.wait(60)
            context.abort(grpc.StatusCode.UNAVAILABLE, "closed")
        return grpc.unary_unary_rpc_method_handler(hold)

    def close(self):
        self._release.set()
        self._server.stop(None)


# A first endpoint that takes calls and never answers gets half the time left, so the second one
# answers within the deadline (an attempt given all of it would end the run at the deadline); one
# that answers that it has no leader is left for the next at once (not asked again and again).
@pytest.mark.parametrize("first", ["silent", "no-leader"])
def test_a_one_shot_run_plans_through_the_second_endpoint(tmp_path, endpoint, prefix, fake_etcd, first):
    bootstrap(tmp_path / "boot.yml", prefix, 2)
    if first == "silent":
        server = Silent()
    else:
        server = fake_etcd(range=[Abort(grpc.StatusCode.UNAVAILABLE, "etcdserver: no leader")])
    try:
        r = run_keyloom("-etcd", f"{server.endpoint},{endpoint}", "-file", "boot.yml", "-prefix", prefix + "/",
                        "-timeout", "8s", "-dry-run", cwd=tmp_path, binary=SYNC_BIN)
    finally:
        if first == "silent":
            server.close()
    # Status 1: the dry run found changes to make, the two keys.
    assert (r.status, r.panic_lines()) == (1, []), r.err
    assert r.stdout.count(prefix.encode()) >= 2, r.stdout
