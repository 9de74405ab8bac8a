"""How soon keyloom-sync -watch leaves a member of a three-member cluster that stops serving its
watch, each member in a network namespace of its own (netns_cluster.py, with test_cluster_faults.py's
fixtures): a frozen member is noticed by the connection's keep-alive pings, a member cut off from its
peers by etcd's leader check on the watch stream, both before the watch's own progress check could
notice (a progress request unanswered for 10 s, or a revision behind the cluster's)."""
import pytest

from test_cluster_faults import SCOPE, cluster, drift_is_healed, runs, watching  # noqa: F401 (fixtures)

# The lines a progress check writes when it finds the member behind: the faults must be noticed before.
PROGRESS_CHECK_TEXTS = ("progress request", "behind revision")


def store_lost_line(run):
    """Waits for the line that says the watch lost its member; returns it."""
    return run.wait_for("lost the store: ", limit_s=40)[-1]


# -timeout 30s: requests to the frozen member would wait for half of that before trying another, so
# only the keep-alive pings (every 6 s, answered within 3 s) notice it within seconds, before the
# progress request sent after the freeze has gone 10 s without an answer.
def test_a_frozen_member_serving_the_watch_is_noticed_by_the_pings(runs, cluster, tmp_path):
    run = watching(runs, cluster, tmp_path, {"a": "1", "b": "2"}, "-timeout", "30s")
    held = cluster.watching_member()
    others = [m for m in cluster.members if m is not held]
    held.freeze()
    lost = store_lost_line(run)
    assert not any(text in lost for text in PROGRESS_CHECK_TEXTS), lost
    drift_is_healed(cluster, others, run)
    assert run.stop()[0] == 0


# The member cut off from its peers loses its leader; marked with hasleader, its watch stream is
# ended by the member itself, saying so, within a few election timeouts.
def test_a_member_without_a_leader_ends_the_watch_itself(runs, cluster, tmp_path):
    run = watching(runs, cluster, tmp_path)
    held = cluster.watching_member()
    others = [m for m in cluster.members if m is not held]
    cluster.partition(held)
    cluster.put(SCOPE + "a", "drifted", members=others)
    lost = store_lost_line(run)
    assert "no leader" in lost and not any(text in lost for text in PROGRESS_CHECK_TEXTS), lost
    drift_is_healed(cluster, others, run)
    assert run.stop()[0] == 0
