"""Real etcd members on free loopback ports, for tests that stop, kill and restart them.

A Cluster is one or more etcd processes forming one cluster, each member with its own data dir
under a base directory and its log beside it. Members keep their ports and data dirs for their
whole life, so a stopped or killed member comes back as the same member when started again.
"""
import json
import os
import signal
import subprocess
import time

import etcd3

from etcd_procs import free_port

# How long a member, or the whole cluster, may take to answer after being started.
START_LIMIT_S = 60


def free_ports(count):
    """`count` distinct TCP ports on 127.0.0.1 that are free right now (never etcd's usual ones)."""
    return [free_port() for _ in range(count)]


def wait_until(predicate, limit_s, what, interval_s=0.1):
    """Polls predicate() until it returns true; fails with `what` after limit_s seconds."""
    end = time.monotonic() + limit_s
    while True:
        if predicate():
            return
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {limit_s} s waiting for {what}")
        time.sleep(interval_s)


class Member:
    """One etcd process: its name, ports, data dir and, while it runs, its process."""

    def __init__(self, name, base_dir, client_port, peer_port):
        self.name = name
        self.client_port = client_port
        self.peer_port = peer_port
        self.data_dir = os.path.join(base_dir, name)
        self.log_path = self.data_dir + ".log"
        self.proc = None
        self.frozen = False

    @property
    def endpoint(self):
        return f"127.0.0.1:{self.client_port}"

    @property
    def peer_url(self):
        return f"http://127.0.0.1:{self.peer_port}"

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self, initial_cluster):
        """Starts the process without waiting for it to answer."""
        assert not self.running, f"{self.name} is already running"
        os.makedirs(self.data_dir, exist_ok=True)
        argv = ["etcd", "--name", self.name, "--data-dir", self.data_dir,
                "--listen-client-urls", f"http://{self.endpoint}",
                "--advertise-client-urls", f"http://{self.endpoint}",
                "--listen-peer-urls", self.peer_url,
                "--initial-advertise-peer-urls", self.peer_url,
                "--initial-cluster", initial_cluster,
                "--initial-cluster-token", "keyloom-test-" + os.path.basename(os.path.dirname(self.data_dir)),
                "--logger", "zap", "--log-outputs", "stderr", "--log-level", "warn"]
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=True)

    def kill(self, sig=signal.SIGKILL):
        """Sends `sig` and waits for the process to end."""
        if self.running:
            self.proc.send_signal(sig)
        if self.proc is not None:
            self.proc.wait(timeout=START_LIMIT_S)

    def freeze(self):
        """Stops the process (SIGSTOP) without ending it: its connections stay open, it answers nothing."""
        self.proc.send_signal(signal.SIGSTOP)
        self.frozen = True

    def thaw(self):
        if self.frozen and self.running:
            self.proc.send_signal(signal.SIGCONT)
        self.frozen = False

    def stop(self):
        """Ends the process cleanly (SIGTERM), or by SIGKILL if it does not end in time."""
        if not self.running:
            return
        self.thaw()
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=START_LIMIT_S)

    def client(self):
        """An independent etcd3 client talking to this member alone."""
        return etcd3.client(host="127.0.0.1", port=self.client_port, timeout=5)

    def healthy(self):
        """True when the member runs and answers a linearizable read (so the cluster has a leader)."""
        if not self.running:
            return False
        result = subprocess.run(["etcdctl", "--endpoints", self.endpoint, "--command-timeout", "2s",
                                 "endpoint", "health"], env=dict(os.environ, ETCDCTL_API="3"),
                                stdin=subprocess.DEVNULL, capture_output=True)
        return result.returncode == 0

    def status(self):
        """The member's own view: (its member id, the leader's member id)."""
        result = subprocess.run(["etcdctl", "--endpoints", self.endpoint, "--command-timeout", "2s",
                                 "endpoint", "status", "--write-out", "json"],
                                env=dict(os.environ, ETCDCTL_API="3"), stdin=subprocess.DEVNULL,
                                capture_output=True, check=True)
        header = json.loads(result.stdout)[0]["Status"]["header"]
        # While the members elect a leader it is 0, which the JSON leaves out.
        return header["member_id"], json.loads(result.stdout)[0]["Status"].get("leader", 0)

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, "rb") as f:
                return b"".join(f.readlines()[-lines:]).decode("utf-8", "replace")
        except OSError:
            return ""


class Cluster:
    """`size` members forming one etcd cluster under base_dir."""

    def __init__(self, base_dir, size):
        os.makedirs(base_dir, exist_ok=True)
        ports = free_ports(2 * size)
        self.members = [Member(f"m{i}", base_dir, ports[2 * i], ports[2 * i + 1]) for i in range(size)]
        self.initial_cluster = ",".join(f"{m.name}={m.peer_url}" for m in self.members)

    @property
    def endpoints(self):
        """The -etcd value naming every member, in member order."""
        return ",".join(m.endpoint for m in self.members)

    def start(self):
        """Starts every member that is not running, wakes frozen ones and waits until all of them answer."""
        for m in self.members:
            m.thaw()
            if not m.running:
                m.start(self.initial_cluster)
        self.wait_healthy()

    def wait_healthy(self, members=None):
        members = members or self.members
        for m in members:
            try:
                wait_until(m.healthy, START_LIMIT_S, f"etcd member {m.name} at {m.endpoint} to answer")
            except AssertionError as e:
                raise AssertionError(f"{e}; running: {m.running}; its log:\n{m.log_tail()}") from None

    def restore(self):
        """Brings every stopped, killed or frozen member back, on its ports and data dir."""
        self.start()

    def stop(self):
        for m in self.members:
            m.stop()

    def leader(self):
        """The member that leads the cluster, once every running member names the same one."""
        found = []

        def agreed():
            running = [m for m in self.members if m.running]
            ids, leaders = {}, set()
            for m in running:
                try:
                    member_id, leader_id = m.status()
                except subprocess.CalledProcessError:
                    return False
                ids[member_id] = m
                leaders.add(leader_id)
            if len(leaders) != 1 or next(iter(leaders)) not in ids:
                return False
            found.append(ids[next(iter(leaders))])
            return True
        wait_until(agreed, START_LIMIT_S, "the members to agree on a leader")
        return found[-1]

    def client(self):
        """An independent etcd3 client on the first running member."""
        return next(m for m in self.members if m.running).client()
