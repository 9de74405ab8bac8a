"""keyloom-sync on a three-member cluster whose members freeze, lose their peers or their client
link: each member in a network namespace of its own, the run in another (netns_cluster.py). The
watch heals drift written through a healthy member while the member it watched on is frozen or
cut off from its peers; a one-shot run goes past a first endpoint without a leader or frozen; an
outage with a compaction, a partitioned leader mid-apply, a lossy link and SIGTERM while cut off
end as they should. The store is read with etcdctl from the client's namespace."""
import os
import re
import subprocess
import time

import pytest

from conftest import SYNC_BIN
from etcd_cluster import wait_until
from netns_cluster import IP, NetnsCluster
from watch_run import WatchRun

# How long a heal may take to show after the fault: the keep-alive or the leader check notices the
# member in seconds; generous for a loaded machine.
HEAL_LIMIT_S = 25
SCOPE = "/f/k/"
VALUES = {"a": "1", "b": "2"}


@pytest.fixture
def cluster(tmp_path):
    why = NetnsCluster.unavailable()
    if why:
        pytest.skip(why)
    c = NetnsCluster(str(tmp_path / "members"))
    try:
        c.start()
        yield c
    finally:
        c.stop()


@pytest.fixture
def runs(cluster):
    """Starts keyloom-sync runs in the client's namespace; kills those a failed test left behind."""
    started = []

    def start(*args, cwd):
        started.append(WatchRun(IP, "netns", "exec", cluster.client, os.path.abspath(SYNC_BIN), *args, cwd=cwd))
        return started[-1]
    yield start
    for r in started:
        r.kill()


def bootstrap(values):
    return "f:\n  k:\n" + "".join(f"    {k}: \"{v}\"\n" for k, v in values.items())


def watching(runs, cluster, tmp_path, values=VALUES, *args):
    (tmp_path / "boot.yml").write_text(bootstrap(values))
    run = runs("-watch", "-etcd", cluster.endpoints, "-file", "boot.yml", "-prefix", SCOPE, *args, cwd=tmp_path)
    run.wait_for(" watching ")
    return run


def one_shot(cluster, tmp_path, values, *args, timeout=120):
    """Runs keyloom-sync once in the client's namespace; returns (status, stdout, stderr, seconds)."""
    (tmp_path / "boot.yml").write_text(bootstrap(values))
    start = time.monotonic()
    done = subprocess.run([IP, "netns", "exec", cluster.client, os.path.abspath(SYNC_BIN), "-etcd", cluster.endpoints,
                           "-file", "boot.yml", "-prefix", SCOPE, *args], cwd=tmp_path, capture_output=True,
                          text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr, time.monotonic() - start


def drift_is_healed(cluster, through, run):
    """Changes a key through `through` and waits for the watch to put it back."""
    cluster.put(SCOPE + "a", "drifted", members=through)
    wait_until(lambda: cluster.get(SCOPE + "a", members=through) == "1", HEAL_LIMIT_S,
               "the drift to be healed:\n" + "\n".join(run.lines), interval_s=0.2)


# The member serving the watch stops answering (frozen) or keeps answering without a leader (cut
# off from its peers): drift written through the others is healed, and so is the next one.
@pytest.mark.parametrize("fault", ["frozen", "partitioned"])
def test_watch_moves_off_a_failed_member(runs, cluster, tmp_path, fault):
    run = watching(runs, cluster, tmp_path)
    held = cluster.watching_member()
    others = [m for m in cluster.members if m is not held]
    if fault == "frozen":
        held.freeze()
    else:
        cluster.partition(held)
    drift_is_healed(cluster, others, run)
    drift_is_healed(cluster, others, run)
    assert run.stop()[0] == 0


# The first endpoint keeps answering without a leader (cut off from its peers), or answers nothing.
@pytest.mark.parametrize("fault", ["partitioned", "frozen"])
def test_one_shot_goes_past_a_failed_first_member(cluster, tmp_path, fault):
    first = cluster.members[0]
    if fault == "frozen":
        first.freeze()
    else:
        cluster.partition(first)
        # The member finds itself without a leader after its election timeout.
        wait_until(lambda: (cluster.status(first) or {"leader": 1}).get("leader", 0) == 0, 20,
                   "the cut-off member to lose its leader", interval_s=0.5)
    status, out, err, seconds = one_shot(cluster, tmp_path, VALUES)
    assert status == 0, out + err
    assert seconds < 10, (seconds, err)
    others = [m for m in cluster.members if m is not first]
    assert cluster.get(SCOPE + "a", members=others) == "1"


def test_an_outage_with_a_compaction_is_healed_after(runs, cluster, tmp_path):
    run = watching(runs, cluster, tmp_path)
    cluster.isolate_client()
    run.wait_for("lost the store: ")
    inside = cluster.members[1]
    revision = cluster.put(SCOPE + "a", "changed while cut off", members=[inside], ns=inside.ns)
    cluster.etcdctl("compact", str(revision), endpoints=inside.endpoint, ns=inside.ns)
    time.sleep(8)
    cluster.heal()
    wait_until(lambda: cluster.get(SCOPE + "a") == "1", HEAL_LIMIT_S, "the heal after the outage", interval_s=0.2)
    assert sum("lost the store" in line for line in run.lines) == 1, run.lines
    assert run.stop()[0] == 0


def test_sigterm_while_cut_off_ends_the_watch_at_once(runs, cluster, tmp_path):
    run = watching(runs, cluster, tmp_path)
    cluster.isolate_client()
    run.wait_for("lost the store: ")
    status, seconds = run.stop()
    assert status == 0 and seconds < 3, (status, seconds)


def many(count):
    return {f"key{i:05}": f"value {i}" for i in range(count)}


def test_a_lossy_link_completes_a_large_apply(cluster, tmp_path):
    cluster.lose(10)
    status, out, err, _ = one_shot(cluster, tmp_path, many(10_000), "-quiet", timeout=600)
    cluster.heal()
    assert status == 0, out + err[-3000:]
    assert cluster.count(SCOPE) == 10_000


def test_the_leader_partitioned_mid_apply(cluster, tmp_path):
    (tmp_path / "boot.yml").write_text(bootstrap(many(10_000)))
    argv = [IP, "netns", "exec", cluster.client, os.path.abspath(SYNC_BIN), "-etcd", cluster.endpoints,
            "-file", "boot.yml", "-prefix", SCOPE, "-quiet"]
    leader = cluster.leader()
    apply = subprocess.Popen(argv, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: cluster.count(SCOPE, members=[leader]) > 0, 60, "the apply to begin", interval_s=0.05)
        cluster.partition(leader)
        out, err = apply.communicate(timeout=300)
    finally:
        apply.kill()
    # Either the apply moved on to the new leader, or it failed saying how far it got; either way
    # each change is counted once, as the store holds it.
    others = [m for m in cluster.members if m is not leader]
    assert apply.returncode in (0, 2), out + err
    if apply.returncode == 0:
        assert out.splitlines()[-1].startswith("applied 10000 changes in "), out
    else:
        done = re.search(r"(\d+) of 10000 changes are in the store as planned", err)
        assert done, err
        unknown = re.search(r"whether a transaction of (\d+) changes? was applied is unknown", err)
        stored = cluster.count(SCOPE, members=others)
        assert int(done.group(1)) <= stored <= int(done.group(1)) + (int(unknown.group(1)) if unknown else 0), err
    cluster.heal()
    status, out, err, _ = one_shot(cluster, tmp_path, many(10_000), "-quiet", timeout=300)
    assert status == 0, out + err
    assert cluster.count(SCOPE, members=others) == 10_000
