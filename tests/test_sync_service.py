"""keyloom-sync -watch as a service: the metrics and health checks of -metrics read over HTTP while
a real etcd is changed, stopped and restarted; the addresses -metrics refuses; and what the run
tells a service manager through NOTIFY_SOCKET, read from a datagram socket of the test's own."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from etcd_cluster import Cluster, wait_until
from etcd_procs import short_tmpdir
from etcd_proxy import EtcdProxy
from test_sync_watch import bootstrap, runs, scope, start_watching, value_of, wait_for_value  # noqa: F401 (fixtures)

FREE_PORT = os.path.join(os.path.dirname(__file__), "..", "scripts", "free-port")
# How long a state the run reaches may take to show over HTTP; generous for a loaded machine.
STATE_LIMIT_S = 20


def free_address():
    """A free loopback HOST:PORT."""
    port = subprocess.run([FREE_PORT], capture_output=True, text=True, check=True).stdout.strip()
    return f"127.0.0.1:{port}"


@pytest.fixture
def address():
    """A free loopback HOST:PORT for -metrics."""
    return free_address()


def get(address, path):
    """(status, body) of an HTTP GET of path; (None, reason) when nothing answers."""
    try:
        with urllib.request.urlopen(f"http://{address}{path}", timeout=5) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError as e:
        return None, str(e)


def metrics(address):
    """The samples of /metrics: {'name{labels}': value}."""
    status, text = get(address, "/metrics")
    assert status == 200, text
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    return samples


def wait_for_answer(address, path, status, body_pattern):
    """Waits until path answers with status and a body matching body_pattern; returns the body."""
    seen = []

    def answered():
        seen[:] = get(address, path)
        return seen[0] == status and re.fullmatch(body_pattern, seen[1], re.S) is not None
    wait_until(answered, STATE_LIMIT_S, f"{path} to answer {status} {body_pattern!r}; last {seen}", interval_s=0.05)
    return seen[1]


def wait_for_sample(address, name, predicate):
    wait_until(lambda: predicate(metrics(address).get(name)), STATE_LIMIT_S, f"{name}", interval_s=0.05)


def test_metrics_follow_drift_heals_and_file_errors(runs, tmp_path, endpoint, store, scope, address):
    started = time.time()
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1", "b": "2"}, "-prune", "-metrics", address)
    owned = scope[1]
    assert get(address, "/healthz") == (200, "ok\n")
    assert get(address, "/readyz") == (200, "ready\n")
    before = metrics(address)
    assert before["keyloom_sync_store_up"] == 1 and before["keyloom_sync_heal_failures_total"] == 0
    assert before["keyloom_sync_last_reconcile_timestamp_seconds"] >= int(started)
    for act in (lambda: store.put(owned + "a", "changed"), lambda: store.delete(owned + "b"),
                lambda: store.put(owned + "foreign", "f")):
        act()
        run.wait_for("healed 1 change")
    after = metrics(address)
    assert [after[f'keyloom_sync_heals_total{{kind="{kind}"}}'] for kind in ("add", "change", "delete")] == [1, 1, 1]
    assert after["keyloom_sync_drift_events_total"] == 3
    assert after["keyloom_sync_heal_duration_seconds_count"] == 3
    assert after['keyloom_sync_heal_duration_seconds_bucket{le="+Inf"}'] == 3
    assert after["keyloom_sync_lock_wait_seconds_count"] == 3
    assert after["keyloom_sync_contested_keys"] == 0 and after["keyloom_sync_heal_failures_total"] == 0
    # A malformed file: counted, and the replica is not ready until the file is good again.
    (tmp_path / "boot.yml").write_text("t: [unclosed\n")
    run.wait_for("file not applied: ")
    assert metrics(address)["keyloom_sync_file_errors_total"] == 1
    assert re.fullmatch(r"not ready: the files cannot be used: .+\n", get(address, "/readyz")[1])
    assert get(address, "/readyz")[0] == 503 and get(address, "/healthz") == (200, "ok\n")
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1", "b": "2"}))
    wait_for_answer(address, "/readyz", 200, "ready\n")
    assert run.stop()[0] == 0
    assert get(address, "/healthz")[0] is None  # the server ended with the run


def test_a_contested_key_is_counted(runs, tmp_path, endpoint, store, scope, address):
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1"}, "-metrics", address)
    owned = scope[1]
    for i in range(5):
        store.put(owned + "a", f"other{i}")
        run.wait_for("healed 1 change")
    store.put(owned + "a", "other5")
    run.wait_for(" is contested: ")
    assert metrics(address)["keyloom_sync_contested_keys"] == 1
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1", "b": "2"}))  # a file change forgets it
    run.wait_for("healed ")
    assert metrics(address)["keyloom_sync_contested_keys"] == 0
    assert run.stop()[0] == 0


def test_readiness_waits_for_the_first_apply_and_follows_the_store(runs, tmp_path, single, address):
    member = single.members[0]
    # The first apply's transactions are held back until the test has seen the replica not ready.
    held = {"release": False}

    def slow(method, number, context):
        while method == "/etcdserverpb.KV/Txn" and number >= 1 and not held["release"]:
            time.sleep(0.02)
    proxy = EtcdProxy(single.endpoints, after=slow)
    try:
        (tmp_path / "boot.yml").write_text("w:\n  k:\n    a: \"1\"\n")
        run = runs("-etcd", proxy.endpoint, "-file", "boot.yml", "-prefix", "/w/k/", "-timeout", "2s",
                   "-metrics", address, cwd=tmp_path)
        body = wait_for_answer(address, "/readyz", 503, r"not ready: .*\n")
        assert body == "not ready: the first apply is not done\n"
        assert get(address, "/healthz") == (200, "ok\n")
        held["release"] = True
        run.wait_for(" watching ")
        assert get(address, "/readyz") == (200, "ready\n")
        member.kill(signal.SIGKILL)
        run.wait_for("lost the store: ")
        body = wait_for_answer(address, "/readyz", 503, r"not ready: .*\n")
        assert body.startswith("not ready: the store cannot be reached: "), body
        assert metrics(address)["keyloom_sync_store_up"] == 0
        assert metrics(address)["keyloom_sync_store_outages_total"] == 1
        assert get(address, "/healthz") == (200, "ok\n")  # alive: it waits for the store
        single.start()
        run.wait_for(" watching ", limit_s=60)
        wait_for_answer(address, "/readyz", 200, "ready\n")
        assert metrics(address)["keyloom_sync_store_up"] == 1
        assert metrics(address)["keyloom_sync_store_outages_total"] == 1  # one outage, however many attempts
        assert run.stop()[0] == 0
    finally:
        proxy.stop()


def test_ready_again_after_the_leader_of_three_members_is_killed(runs, tmp_path, address):
    cluster = Cluster(str(tmp_path / "three"), 3)
    try:
        cluster.start()
        (tmp_path / "boot.yml").write_text("w:\n  k:\n    a: \"1\"\n")
        run = runs("-etcd", cluster.endpoints, "-file", "boot.yml", "-prefix", "/w/k/", "-timeout", "2s",
                   "-metrics", address, cwd=tmp_path)
        run.wait_for(" watching ")
        assert get(address, "/readyz") == (200, "ready\n")
        cluster.leader().kill(signal.SIGKILL)
        # The two members left elect a leader; the watch goes on through them (perhaps after an outage).
        cluster.leader()
        with cluster.client() as client:
            client.put("/w/k/a", "drift")
            wait_until(lambda: value_of(client, "/w/k/a") == "1", 60, "the heal through the members left")
        wait_for_answer(address, "/readyz", 200, "ready\n")
        samples = metrics(address)
        assert samples["keyloom_sync_store_up"] == 1
        assert samples['keyloom_sync_heals_total{kind="change"}'] == 1, run.all_lines()
        assert get(address, "/healthz") == (200, "ok\n")
        assert run.stop()[0] == 0
    finally:
        cluster.stop()


def test_a_heal_that_cannot_take_its_lock_is_counted_as_failed(runs, tmp_path, endpoint, store, scope, address):
    # While `hold` is set, the lock's lease is granted only after the run's deadline.
    hold = {"on": False}

    def late_lease(method, number):
        if method == "/etcdserverpb.Lease/LeaseGrant" and hold["on"]:
            time.sleep(1.5)
    proxy = EtcdProxy(endpoint, before=late_lease)
    try:
        run = start_watching(runs, tmp_path, proxy.endpoint, scope, {"a": "1"}, "-timeout", "1s",
                             "-metrics", address)
        hold["on"] = True
        store.put(scope[1] + "a", "drift")
        run.wait_for("lost the store: ")
        wait_for_sample(address, "keyloom_sync_heal_failures_total", lambda v: v is not None and v >= 1)
        assert metrics(address)['keyloom_sync_heals_total{kind="change"}'] == 0
        hold["on"] = False
        run.wait_for("healed 1 change", limit_s=60)
        wait_for_value(store, scope[1] + "a", "1")
        wait_for_answer(address, "/readyz", 200, "ready\n")
        assert metrics(address)['keyloom_sync_heals_total{kind="change"}'] == 1
        assert run.stop()[0] == 0
    finally:
        proxy.stop()


@pytest.mark.parametrize("metrics_address, error", [
    ("9090", 'flag -metrics: "9090" is not HOST:PORT or :PORT'),
    ("127.0.0.1:99999", 'flag -metrics: "127.0.0.1:99999" has no port from 1 to 65535'),
    ("name.invalid:9090", 'flag -metrics: "name.invalid:9090": '),
    ("[::1]:9090", 'flag -metrics: "[::1]:9090": the metrics server listens on IPv4 addresses only'),
    ("192.0.2.1:9090", 'flag -metrics: cannot listen on "192.0.2.1:9090": cannot assign requested address'),
    ("in use", 'flag -metrics: cannot listen on "{in use}": address already in use'),
], ids=["no-port", "port-range", "unknown-name", "ipv6", "not-local", "in-use"])
def test_an_address_it_cannot_listen_on_is_an_option_error(keyloom_sync, tmp_path, endpoint, store, scope,
                                                           metrics_address, error):
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        in_use = "127.0.0.1:%d" % taken.getsockname()[1]
        metrics_address = metrics_address.replace("in use", in_use)
        r = keyloom_sync("-watch", "-etcd", endpoint, "-file", "boot.yml", "-prefix", scope[1],
                         "-metrics", metrics_address, cwd=tmp_path, timeout=30)
    first = r.err.splitlines()[0]
    assert r.status == 2 and first.startswith(error.replace("{in use}", in_use)), r.err
    assert "Usage of " in r.err and r.stdout == b""
    assert value_of(store, scope[1] + "a") is None  # nothing was written


# -metrics :PORT, as exporters take it, listens on every address of the host: loopback answers too.
def test_metrics_on_every_address(runs, tmp_path, endpoint, scope, address):
    port = address.rsplit(":", 1)[1]
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1"}, "-metrics", ":" + port)
    wait_for_answer(address, "/readyz", 200, "ready\n")
    assert "keyloom_sync_store_up" in get(address, "/metrics")[1]
    assert run.stop()[0] == 0


def test_metrics_need_watch(keyloom_sync, tmp_path, address):
    (tmp_path / "boot.yml").write_text("a: 1\n")
    r = keyloom_sync("-file", "boot.yml", "-metrics", address, cwd=tmp_path)
    assert r.status == 2 and r.err.startswith(
        "flag -metrics needs -watch: only a run that goes on serves metrics\n"), r.err


@pytest.fixture
def notify_socket(monkeypatch):
    """A Unix datagram socket of the test's own, named by NOTIFY_SOCKET for the runs it starts."""
    directory = short_tmpdir()
    path = os.path.join(directory, "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    monkeypatch.setenv("NOTIFY_SOCKET", path)
    monkeypatch.delenv("WATCHDOG_USEC", raising=False)
    monkeypatch.delenv("WATCHDOG_PID", raising=False)
    yield sock
    sock.close()
    shutil.rmtree(directory)


def messages(sock, seconds):
    """The messages that arrive within `seconds`."""
    got = []
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        sock.settimeout(left)
        try:
            got.append(sock.recv(4096).decode())
        except socket.timeout:
            break
    return got


@pytest.mark.parametrize("watchdog_usec", [None, "400000"], ids=["no-watchdog", "watchdog"])
def test_the_service_manager_is_told_ready_alive_and_stopping(runs, tmp_path, endpoint, store, scope,
                                                              notify_socket, monkeypatch, watchdog_usec):
    if watchdog_usec:
        monkeypatch.setenv("WATCHDOG_USEC", watchdog_usec)
    owned = scope[1]
    run = start_watching(runs, tmp_path, endpoint, scope, {"a": "1"})
    notify_socket.settimeout(STATE_LIMIT_S)
    assert notify_socket.recv(4096).decode() == "READY=1"
    assert value_of(store, owned + "a") == "1"  # sent after the first apply
    store.put(owned + "a", "drift")  # the loop goes on while it keeps the watchdog fed
    wait_for_value(store, owned + "a", "1")
    seen = messages(notify_socket, 2)
    if watchdog_usec:
        # A keep-alive every 0.2 s: about ten in 2 s; at least a few even on a loaded machine.
        assert set(seen) == {"WATCHDOG=1"} and len(seen) >= 4, seen
    else:
        assert seen == []
    assert run.stop()[0] == 0
    assert [m for m in messages(notify_socket, 0.5) if m != "WATCHDOG=1"] == ["STOPPING=1"]


def test_replicas_say_which_one_is_active_and_count_the_heals_of_a_takeover(runs, tmp_path, endpoint, store,
                                                                          scope):
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1", "b": "2"}))
    addresses = [free_address(), free_address()]
    first = runs("-etcd", endpoint, "-file", "boot.yml", "-prefix", scope[1], "-prune", "-metrics", addresses[0],
                 cwd=tmp_path)
    first.wait_for(" watching ")
    second = runs("-etcd", endpoint, "-file", "boot.yml", "-prefix", scope[1], "-prune", "-metrics", addresses[1],
                  cwd=tmp_path)
    second.wait_for(" standby: ")
    wait_for_answer(addresses[1], "/readyz", 200, "ready-standby\n")
    standby = metrics(addresses[1])
    assert standby["keyloom_sync_active"] == 0 and standby["keyloom_sync_store_up"] == 1
    assert metrics(addresses[0])["keyloom_sync_active"] == 1
    first.proc.kill()
    # Drift while nobody keeps the scope: the standby's first apply heals it when it takes over.
    store.put(scope[1] + "a", "drift")
    store.delete(scope[1] + "b")
    store.put(scope[1] + "foreign", "f")
    second.wait_for(" active: this watcher keeps the scope", limit_s=20 + 10)
    second.wait_for(" watching ")
    wait_for_value(store, scope[1] + "a", "1")
    after = metrics(addresses[1])
    assert after["keyloom_sync_active"] == 1 and after["keyloom_sync_store_up"] == 1
    assert [after[f'keyloom_sync_heals_total{{kind="{kind}"}}'] for kind in ("add", "change", "delete")] == [1, 1, 1]
    assert after["keyloom_sync_drift_events_total"] == 3
    wait_for_answer(addresses[1], "/readyz", 200, "ready\n")
    assert second.stop()[0] == 0


def test_a_demoted_replica_is_ready_as_standby_once_the_store_answers(runs, tmp_path, endpoint, store, scope,
                                                                      address):
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    proxy = EtcdProxy(endpoint)
    try:
        first = runs("-etcd", proxy.endpoint, "-file", "boot.yml", "-prefix", scope[1], "-metrics", address,
                     cwd=tmp_path)
        first.wait_for(" watching ")
        second = runs("-etcd", endpoint, "-file", "boot.yml", "-prefix", scope[1], cwd=tmp_path)
        second.wait_for(" standby: ")
        proxy.cut()
        first.wait_for(" demoted: ", limit_s=30)
        wait_for_answer(address, "/readyz", 503, "not ready: the store cannot be reached: .*\n")
        proxy.restore()
        first.wait_for(" standby: ", limit_s=30)
        wait_for_answer(address, "/readyz", 200, "ready-standby\n")
        samples = metrics(address)
        assert samples["keyloom_sync_store_up"] == 1 and samples["keyloom_sync_active"] == 0
        assert samples["keyloom_sync_store_outages_total"] >= 1
        assert first.stop()[0] == 0 and second.stop()[0] == 0
    finally:
        proxy.stop()


def test_a_watch_started_while_the_store_is_down_waits_for_it(runs, tmp_path, store, scope, address, endpoint):
    proxy = EtcdProxy(endpoint)
    proxy.cut()  # calls refused, as by a store that is not up yet
    try:
        (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
        run = runs("-etcd", proxy.endpoint, "-file", "boot.yml", "-prefix", scope[1], "-timeout", "1s",
                   "-metrics", address, cwd=tmp_path)
        line = run.wait_for(" the store cannot be reached: ")[-1]
        assert re.search(r"; trying again in \d", line), line
        body = wait_for_answer(address, "/readyz", 503, r"not ready: .*\n")
        assert body.startswith("not ready: the store cannot be reached: "), body
        assert get(address, "/healthz") == (200, "ok\n")
        time.sleep(8)
        reports = [x for x in run.all_lines() if " the store cannot be reached: " in x]
        assert 2 <= len(reports) <= 4, reports  # each attempt, at most one line every few seconds
        retries = run.stderr().count("retrying of unary invoker failed")
        assert retries <= 12, f"{retries} failed-attempt lines in 8 s"  # one per request, not one per retry
        assert run.proc.poll() is None and value_of(store, scope[1] + "a") is None
        proxy.restore()
        run.wait_for(" watching ", limit_s=30)
        assert value_of(store, scope[1] + "a") == "1"
        wait_for_answer(address, "/readyz", 200, "ready\n")
        assert run.stop()[0] == 0
    finally:
        proxy.stop()


@pytest.mark.parametrize("args", [[], ["-dry-run"]], ids=["apply", "dry-run"])
def test_a_stop_ends_the_wait_for_the_store_at_once(runs, tmp_path, scope, args):
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1"}))
    run = runs("-etcd", "127.0.0.1:" + free_address().rsplit(":", 1)[1], "-file", "boot.yml", "-prefix", scope[1],
               "-timeout", "1s", *args, cwd=tmp_path)
    run.wait_for(" the store cannot be reached: ")
    status, seconds = run.stop()
    assert status == 0 and seconds < 3, seconds
