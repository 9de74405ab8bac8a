"""A three-member etcd cluster with each member in a network namespace of its own, and a client
namespace, all on one bridge that lives in a namespace of its own too: nothing is added to the
machine's own network. Faults are nft rules inside the namespaces (a member cut off from chosen
addresses, random loss) and SIGSTOP/SIGCONT. Needs root; NetnsCluster.unavailable() says why it
cannot run here. Every namespace and process is removed by stop(), and namespaces left behind by a
test process that died are removed by the next one."""
import base64
import json
import os
import random
import re
import shutil
import signal
import subprocess
import time

from etcd_cluster import wait_until

IP = shutil.which("ip") or "/usr/sbin/ip"
NFT = shutil.which("nft") or "/usr/sbin/nft"
# Every namespace of this harness is named <PREFIX><pid of the test process>-<role>.
PREFIX = "klfault"
CLIENT_PORT, PEER_PORT = 2379, 2380
START_LIMIT_S = 60


def run(*argv, check=True, timeout=30):
    """Runs a command; returns its completed process (output as text)."""
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=timeout)


def in_ns(ns, *argv):
    """argv run inside namespace `ns`."""
    return [IP, "netns", "exec", ns, *argv]


def remove_leftovers():
    """Removes the namespaces of this harness whose test process is gone, and their processes."""
    for line in run(IP, "netns", "list", check=False).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.match(PREFIX + r"(\d+)-", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            remove_namespace(name)


def remove_namespace(ns):
    """Kills every process inside `ns` (stopped ones too) and deletes it."""
    pids = run(IP, "netns", "pids", ns, check=False).stdout.split()
    for pid in pids:
        for sig in (signal.SIGKILL, signal.SIGCONT):
            try:
                os.kill(int(pid), sig)
            except (ProcessLookupError, ValueError):
                pass
    run(IP, "netns", "del", ns, check=False)


class NetnsMember:
    """One etcd process in its own namespace, at its own address."""

    def __init__(self, name, ns, address, data_dir):
        self.name, self.ns, self.address = name, ns, address
        self.data_dir = data_dir
        self.log_path = data_dir + ".log"
        self.proc = None

    @property
    def endpoint(self):
        return f"{self.address}:{CLIENT_PORT}"

    @property
    def peer_url(self):
        return f"http://{self.address}:{PEER_PORT}"

    def start(self, initial_cluster, token):
        os.makedirs(self.data_dir, exist_ok=True)
        argv = in_ns(self.ns, "etcd", "--name", self.name, "--data-dir", self.data_dir,
                     "--listen-client-urls", f"http://{self.endpoint}",
                     "--advertise-client-urls", f"http://{self.endpoint}",
                     "--listen-peer-urls", self.peer_url, "--initial-advertise-peer-urls", self.peer_url,
                     "--initial-cluster", initial_cluster, "--initial-cluster-token", token,
                     "--logger", "zap", "--log-outputs", "stderr", "--log-level", "warn")
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=True)

    def freeze(self):
        self.proc.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.proc.send_signal(signal.SIGCONT)


class NetnsCluster:
    """The namespaces, the bridge, three members and the client's namespace."""

    @staticmethod
    def unavailable():
        """Why the harness cannot run here, or "" when it can."""
        if os.geteuid() != 0:
            return "network namespaces need root"
        for tool in (IP, NFT):
            if not os.path.exists(tool):
                return f"{tool} is missing (scripts/install-deps installs it)"
        if not shutil.which("etcd") or not shutil.which("etcdctl"):
            return "etcd or etcdctl is missing"
        probe = f"{PREFIX}{os.getpid()}-probe"
        made = run(IP, "netns", "add", probe, check=False)
        if made.returncode != 0:
            return "cannot make a network namespace: " + made.stderr.strip()
        # Some places can add a namespace but not enter one (a chroot whose / is not a mount point:
        # `ip netns exec` fails to make / a slave mount).
        try:
            entered = run(*in_ns(probe, "true"), check=False)
        finally:
            run(IP, "netns", "del", probe, check=False)
        if entered.returncode != 0:
            return "cannot enter a network namespace: " + entered.stderr.strip()
        return ""

    def __init__(self, base_dir, size=3):
        self.base = f"{PREFIX}{os.getpid()}-{random.randrange(1 << 16):04x}-"
        self.hub = self.base + "hub"
        self.client = self.base + "c"
        # A /24 of 10.x of the test's own, only inside its namespaces.
        net = f"10.{random.randrange(200, 250)}.{random.randrange(256)}"
        self.client_address = f"{net}.2"
        self.members = [NetnsMember(f"m{i}", self.base + f"m{i}", f"{net}.{10 + i}", os.path.join(base_dir, f"m{i}"))
                        for i in range(size)]
        self.namespaces = []

    @property
    def endpoints(self):
        return ",".join(m.endpoint for m in self.members)

    def _namespace(self, ns, address, port_name):
        run(IP, "netns", "add", ns)
        self.namespaces.append(ns)
        run(*in_ns(ns, IP, "link", "set", "lo", "up"))
        run(*in_ns(self.hub, IP, "link", "add", port_name, "type", "veth", "peer", "name", "eth0", "netns", ns))
        run(*in_ns(self.hub, IP, "link", "set", port_name, "master", "br0", "up"))
        run(*in_ns(ns, IP, "addr", "add", address + "/24", "dev", "eth0"))
        run(*in_ns(ns, IP, "link", "set", "eth0", "up"))
        run(*in_ns(ns, NFT, "add table inet fault"))
        for hook in ("input", "output"):
            run(*in_ns(ns, NFT, f"add chain inet fault {hook} {{ type filter hook {hook} priority 0 ; }}"))

    def start(self):
        remove_leftovers()
        run(IP, "netns", "add", self.hub)
        self.namespaces.append(self.hub)
        run(*in_ns(self.hub, IP, "link", "add", "br0", "type", "bridge"))
        run(*in_ns(self.hub, IP, "link", "set", "br0", "up"))
        self._namespace(self.client, self.client_address, "vc")
        for i, m in enumerate(self.members):
            self._namespace(m.ns, m.address, f"vm{i}")
        initial = ",".join(f"{m.name}={m.peer_url}" for m in self.members)
        for m in self.members:
            m.start(initial, "keyloom-fault-" + self.base)
        wait_until(lambda: all(self.healthy(m) for m in self.members), START_LIMIT_S, "the cluster to answer",
                   interval_s=0.3)

    def stop(self):
        """Ends every member and removes every namespace; safe to call more than once."""
        for m in self.members:
            if m.proc and m.proc.poll() is None:
                m.proc.send_signal(signal.SIGKILL)
                m.proc.send_signal(signal.SIGCONT)
                m.proc.wait(timeout=30)
        for ns in reversed(self.namespaces):
            remove_namespace(ns)
        self.namespaces = []

    # The store, seen from the client's namespace.

    def etcdctl(self, *args, endpoints=None, timeout="3s", check=True, ns=None):
        """etcdctl run in the client's namespace, or in `ns` (a member's, to reach it while the
        client is cut off)."""
        argv = in_ns(ns or self.client, "etcdctl", "--endpoints", endpoints or self.endpoints,
                     "--command-timeout", timeout, "--dial-timeout", "2s", *args)
        return run(*argv, check=check, timeout=60)

    def healthy(self, member):
        return self.etcdctl("endpoint", "health", endpoints=member.endpoint, check=False).returncode == 0

    def status(self, member):
        """etcdctl's endpoint status of one member: its revision, leader and raft term."""
        done = self.etcdctl("endpoint", "status", "-w", "json", endpoints=member.endpoint, check=False)
        if done.returncode != 0:
            return None
        return json.loads(done.stdout)[0]["Status"]

    def leader(self):
        for m in self.members:
            s = self.status(m)
            if s and s["leader"] == s["header"]["member_id"]:
                return m
        return None

    def put(self, key, value, members=None, ns=None):
        """Puts through the given members (all by default), trying until one takes it; returns the
        store's revision after it."""
        endpoints = ",".join(m.endpoint for m in (members or self.members))
        done = []

        def once():
            done[:] = [self.etcdctl("put", key, value, "-w", "json", endpoints=endpoints, check=False, ns=ns)]
            return done[0].returncode == 0
        wait_until(once, 30, f"a put of {key}", interval_s=0.2)
        return json.loads(done[0].stdout)["header"]["revision"]

    def get(self, key, members=None):
        """The value of `key`, None when absent; read through the given members (all by default)."""
        endpoints = ",".join(m.endpoint for m in (members or self.members))
        done = self.etcdctl("get", key, "-w", "json", endpoints=endpoints)
        kvs = json.loads(done.stdout).get("kvs", [])
        return base64.b64decode(kvs[0]["value"]).decode() if kvs else None

    def count(self, prefix, members=None):
        endpoints = ",".join(m.endpoint for m in (members or self.members))
        done = self.etcdctl("get", prefix, "--prefix", "--keys-only", "--limit", "1", "-w", "json", endpoints=endpoints)
        return int(json.loads(done.stdout).get("count", 0))

    def watch_streams(self, member):
        """How many watch streams the member serves now, from its metrics."""
        script = ("import urllib.request,sys;"
                  f"t=urllib.request.urlopen('http://{member.endpoint}/metrics',timeout=3).read().decode();"
                  "print(sum(float(l.split()[1]) for l in t.splitlines() "
                  "if l.startswith('etcd_debugging_mvcc_watch_stream_total')))")
        done = run(*in_ns(self.client, "/usr/bin/python3", "-c", script), check=False)
        return float(done.stdout or 0) if done.returncode == 0 else 0.0

    def watching_member(self, limit_s=20):
        """The one member that serves a watch stream."""
        found = []

        def one():
            found[:] = [m for m in self.members if self.watch_streams(m) > 0]
            return len(found) == 1
        wait_until(one, limit_s, "one member to serve the watch", interval_s=0.3)
        return found[0]

    # Faults.

    def _rule(self, ns, rule):
        run(*in_ns(ns, NFT, rule))

    def cut_off(self, member, from_addresses):
        """Drops every packet between `member` and each of `from_addresses`, both ways."""
        for a in from_addresses:
            self._rule(member.ns, f"add rule inet fault input ip saddr {a} drop")
            self._rule(member.ns, f"add rule inet fault output ip daddr {a} drop")

    def partition(self, member):
        """Cuts `member` off from its peers; the client still reaches it."""
        self.cut_off(member, [m.address for m in self.members if m is not member])

    def isolate_client(self):
        """Cuts the client off from every member."""
        for m in self.members:
            self._rule(self.client, f"add rule inet fault output ip daddr {m.address} drop")

    def lose(self, percent):
        """Drops `percent` % of the client's packets, each way, at random."""
        for hook in ("input", "output"):
            self._rule(self.client, f"add rule inet fault {hook} meta l4proto tcp numgen random mod 100 < {percent} drop")

    def heal(self):
        """Removes every rule and wakes every frozen member."""
        for ns in [self.client] + [m.ns for m in self.members]:
            for hook in ("input", "output"):
                self._rule(ns, f"flush chain inet fault {hook}")
        for m in self.members:
            if m.proc and m.proc.poll() is None:
                m.thaw()
