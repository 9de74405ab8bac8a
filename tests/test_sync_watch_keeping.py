"""keyloom-sync -watch keeping its scope over time against a real etcd: the periodic full read heals
what the watch missed, writes beside the kept keys do not wake it, and a watch cut off while the
store compacted is read again and healed. The store is checked with python3-etcd3; the watch's
traffic is seen through the pass-through proxy."""
import time

import pytest

from conftest import SYNC_BIN, run_keyloom
from etcd_proxy import EtcdProxy
from test_sync_watch import QUIET_S, bootstrap, runs, scope, start_watching, timed, wait_for_value  # noqa: F401

WATCH = "/etcdserverpb.Watch/Watch"


@pytest.fixture
def proxy(endpoint):
    """The test store behind the pass-through proxy."""
    forward = EtcdProxy(endpoint)
    yield forward
    forward.stop()


def test_resync_heals_what_the_watch_missed(runs, tmp_path, proxy, store, scope):
    run = start_watching(runs, tmp_path, proxy.endpoint, scope, {"a": "1"}, "-resync", "1s")
    proxy.muted.add(WATCH)  # the store's events no longer reach the run
    store.put(scope[1] + "a", "missed")
    lines = run.wait_for("healed 1 change")
    resync = next(i for i, line in enumerate(lines) if "resync: reading the store's part again" in line)
    assert timed(lines[resync], "resync: reading the store's part again"), lines
    assert any(f'~ {scope[1]}a: "missed" → "1"' in line for line in lines[resync:]), lines
    wait_for_value(store, scope[1] + "a", "1")
    assert run.stop()[0] == 0


def test_resync_zero_reads_nothing_again(runs, tmp_path, proxy, store, scope):
    run = start_watching(runs, tmp_path, proxy.endpoint, scope, {"a": "1"}, "-resync", "0")
    ranges = proxy.calls.count("/etcdserverpb.KV/Range")
    run.no_line_within(1.5)
    assert proxy.calls.count("/etcdserverpb.KV/Range") == ranges
    assert run.stop()[0] == 0


@pytest.mark.parametrize("args, message", [
    (["-file", "x.yml", "-resync", "1s"], "flag -resync needs -watch: only a watching run reads the store again"),
    (["-file", "x.yml", "-watch", "-resync", "-1s"], "flag -resync cannot be negative: 0 turns the resync off"),
], ids=["without-watch", "negative"])
def test_resync_option_errors(tmp_path, args, message):
    result = run_keyloom(*args, cwd=tmp_path, binary=SYNC_BIN)
    assert result.status == 2
    assert result.err.splitlines()[0] == message


# Each case: the options of the run, and where another team writes beside its keys.
@pytest.mark.parametrize("owned, beside", [
    (True, "{top}/{name}-other/k{i}"),  # the same top-level path, outside the scope
    (False, "{top}/{name}/zz{i}"),      # no scope: the same path as the file's keys, keys it does not write
], ids=["scope", "files-keys"])
def test_writes_beside_the_kept_keys_do_not_wake_it(runs, tmp_path, proxy, store, scope, owned, beside):
    top, prefix = scope
    name = prefix.split("/")[2]
    (tmp_path / "boot.yml").write_text(bootstrap(scope, {"a": "1", "b": "2"}))
    args = ["-prefix", prefix] if owned else []
    run = runs("-etcd", proxy.endpoint, "-file", "boot.yml", *args, cwd=tmp_path)
    run.wait_for(" watching ")
    run.no_line_within(QUIET_S)  # the first apply's lock, released after the read, is seen first
    before = proxy.streamed.get(WATCH, 0)
    for i in range(20):
        store.put(beside.format(top="/" + top, name=name, i=i), "theirs")
    run.no_line_within(QUIET_S)
    assert proxy.streamed.get(WATCH, 0) == before
    store.put(prefix + "b", "drift")
    run.wait_for("healed 1 change")
    wait_for_value(store, prefix + "b", "2")
    assert proxy.streamed.get(WATCH, 0) > before
    assert run.stop()[0] == 0


def test_a_watch_cut_off_across_a_compaction_is_read_again_and_healed(runs, tmp_path, single):
    member = single.members[0]
    forward = EtcdProxy(single.endpoints)
    try:
        scope = ("w", "/w/c/")
        run = start_watching(runs, tmp_path, forward.endpoint, scope, {"a": "1", "b": "2"}, "-timeout", "2s")
        forward.cut()
        run.wait_for("lost the store: ")
        with member.client() as client:
            client.put("/w/c/a", "changed while cut off")
            client.delete("/w/c/b")
            for i in range(5):
                client.put("/w/other", str(i))
            compacted = client.get("/w/other")[1].mod_revision
            client.compact(compacted)
            forward.restore()
            run.wait_for(lambda line: " watching " in line and int(line.split()[-1]) > compacted, limit_s=60)
            wait_for_value(client, "/w/c/a", "1")
            wait_for_value(client, "/w/c/b", "2")
            client.put("/w/c/a", "after")  # the new watch heals too
            run.wait_for("healed 1 change")
            wait_for_value(client, "/w/c/a", "1")
        assert sum("lost the store" in line for line in run.lines) == 1, run.lines
        assert run.stop()[0] == 0
    finally:
        forward.stop()
