"""keyloom-sync reads the store in pages pinned to the first page's revision. KEYLOOM_SYNC_PAGE_KEYS
(a test knob) makes pages of a few keys, so that a handful of keys crosses pages; a pass-through
proxy (tests/etcd_proxy.py) counts the Range requests and acts between two pages: another writer's
change, a compaction, a page answered late. The store is checked with python3-etcd3."""
import json
import time

import etcd3
import pytest

from conftest import SYNC_BIN, store_contents
from etcd_proxy import EtcdProxy
from watch_run import WatchRun

RANGE = "/etcdserverpb.KV/Range"
PAGE_KEYS = 4


@pytest.fixture(autouse=True)
def small_pages(monkeypatch):
    monkeypatch.setenv("KEYLOOM_SYNC_PAGE_KEYS", str(PAGE_KEYS))


@pytest.fixture
def proxy_to():
    proxies = []

    def start(target, before=None, after=None):
        proxies.append(EtcdProxy(target, before, after))
        return proxies[-1]

    yield start
    for proxy in proxies:
        proxy.stop()


def run_sync(keyloom_sync, tmp_path, endpoint, text, *args):
    (tmp_path / "boot.yml").write_text(text)
    return keyloom_sync("-etcd", endpoint, "-file", "boot.yml", *args, cwd=tmp_path)


def pages(keys):
    """The Range requests a read of `keys` keys takes: a page says whether more keys follow, so a
    last page that is full needs none after it."""
    return max(1, -(-keys // PAGE_KEYS))


def file_of(pairs):
    """A bootstrap file writing each (key under /p/, value) pair."""
    return "p:\n" + "".join(f"  {key}: {value}\n" for key, value in pairs)


# Each case: how many keys the store holds under /p, and how they are named. The file writes the
# same keys, one value changed per key, plus a new one: every stored key must be read, with its
# revision, for the plan to change each and the guarded apply to succeed.
@pytest.mark.parametrize("count, name", [
    (PAGE_KEYS - 1, "k{:02}"),
    (PAGE_KEYS, "k{:02}"),
    (PAGE_KEYS + 1, "k{:02}"),
    (3 * PAGE_KEYS + 1, "k{:02}"),
    # Keys sharing a long prefix, a page ending in the middle of them.
    (2 * PAGE_KEYS + 2, "shared/deeper/common_{:02}"),
], ids=["under-one-page", "one-page", "over-one-page", "several-pages", "shared-prefix"])
def test_a_paged_read_sees_every_key(keyloom_sync, tmp_path, clean_store, proxy_to, endpoint, count, name):
    keys = [name.format(i) for i in range(count)]
    for key in keys:
        clean_store.put(f"/p/{key}", "old")
    clean_store.put("/q/beside", "not read")
    proxy = proxy_to(endpoint)
    text = file_of([(key, "new") for key in keys] + [("zz_added", "new")])
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, text, "-dry-run", "-json", "-prefix", "/p/", "-prune")
    assert r.status == 1, r.err
    plan = json.loads(r.stdout)
    assert [(c["action"], c["key"]) for c in plan["changes"]] == \
        [("change", f"/p/{key}") for key in keys] + [("add", "/p/zz_added")]
    # The scope is read in pages; the keys' own ranges lie inside it.
    assert proxy.calls.count(RANGE) == pages(count)
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, text, "-prefix", "/p/", "-prune")
    assert (r.status, r.err) == (0, "")
    assert store_contents(clean_store) == {**{f"/p/{key}": "new" for key in keys}, "/p/zz_added": "new",
                                           "/q/beside": "not read"}


# The whole key space as the scope (-prefix "" keeps what the file does not write): its last keys are
# at the end of the key space, the last page's among them.
def test_the_plan_keeps_what_it_shows_of_pages_let_go(keyloom_sync, tmp_path, clean_store, endpoint):
    """The plan is made as the pages come and each page is let go after it: the old values and the
    deleted and kept keys it shows from the first pages must still be exact at the end, in the
    lines, the JSON document and the saved plan."""
    count = 5 * PAGE_KEYS + 3
    for i in range(count):
        clean_store.put(f"/p/k{i:02}", f"old value {i:02} " + "x" * i)
    # Every third key changed, every third one left out (deleted with -prune), the rest the same.
    wanted = [(f"k{i:02}", f"new {i:02}" if i % 3 == 0 else f"old value {i:02} " + "x" * i)
              for i in range(count) if i % 3 != 1]
    expected = [("change", f"/p/k{i:02}", f"old value {i:02} " + "x" * i) for i in range(count) if i % 3 == 0] + \
        [("delete", f"/p/k{i:02}", f"old value {i:02} " + "x" * i) for i in range(count) if i % 3 == 1]
    r = run_sync(keyloom_sync, tmp_path, endpoint, file_of(wanted), "-dry-run", "-json", "-prefix", "/p/", "-prune",
                 "-out", "plan.json")
    assert r.status == 1, r.err
    assert [(c["action"], c["key"], c["old"]) for c in json.loads(r.stdout)["changes"]] == expected
    saved = json.loads((tmp_path / "plan.json").read_text())
    assert [(c["kind"], c["key"], c["old"]) for c in saved["changes"]] == expected
    # The histories recorded are those of the keys read: each written once.
    assert all(c["version"] == 1 and c["createRevision"] == c["modRevision"] for c in saved["changes"])
    lines = run_sync(keyloom_sync, tmp_path, endpoint, file_of(wanted), "-dry-run", "-prefix", "/p/", "-prune",
                     "-color", "never")
    assert lines.stdout.decode().splitlines()[:-1] == \
        [f'~ {key}: "{old}" \u2192 "new {key[-2:]}"' for kind, key, old in expected if kind == "change"] + \
        [f"- {key}" for kind, key, _ in expected if kind == "delete"]


@pytest.mark.parametrize("count", [PAGE_KEYS, PAGE_KEYS + 1, 2 * PAGE_KEYS])
def test_the_last_keys_of_the_key_space_are_read(keyloom_sync, tmp_path, clean_store, proxy_to, endpoint, count):
    ends = [b"\xff" * (n + 1) for n in range(count - 1)]
    for key in ends:
        clean_store.put(key, b"end")
    proxy = proxy_to(endpoint)
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, "a: 1\n", "-dry-run", "-json", "-prefix", "")
    assert r.status == 1, r.err
    kept = [c["key"] for c in json.loads(r.stdout)["changes"] if c["action"] == "keep"]
    assert len(kept) == len(ends)
    assert proxy.calls.count(RANGE) == pages(count - 1)


def write_between_pages(store, first_page=0):
    """Before the second page, the Range call after number `first_page`: a key on a later page
    changed, a key created after the last one."""
    def before(method, number):
        if method == RANGE and number == first_page + 1:
            store.put("/p/k05", "theirs")
            store.put("/p/zz_theirs", "theirs")
    return before


def test_a_plan_sees_the_first_pages_revision(keyloom_sync, tmp_path, clean_store, proxy_to, endpoint):
    for i in range(6):
        clean_store.put(f"/p/k{i:02}", "old")
    revision = clean_store.get("/p/k05")[1].mod_revision
    proxy = proxy_to(endpoint, write_between_pages(clean_store))
    text = file_of([(f"k{i:02}", "new") for i in range(6)])
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, text, "-dry-run", "-json", "-prefix", "/p/", "-prune")
    assert r.status == 1, r.err
    plan = json.loads(r.stdout)
    assert plan["revision"] == revision
    # /p/k05 as the first page found it, and no /p/zz_theirs to delete.
    assert [(c["action"], c["key"], c.get("old")) for c in plan["changes"]] == \
        [("change", f"/p/k{i:02}", "old") for i in range(6)]
    assert proxy.calls.count(RANGE) == 2


def test_the_apply_refuses_a_key_changed_between_pages(keyloom_sync, tmp_path, clean_store, proxy_to, endpoint):
    for i in range(6):
        clean_store.put(f"/p/k{i:02}", "old")
    proxy = proxy_to(endpoint, write_between_pages(clean_store))
    text = file_of([(f"k{i:02}", "new") for i in range(6)])
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, text, "-prefix", "/p/", "-prune")
    assert r.status == 2
    assert r.err.splitlines()[0].startswith("panic: /p/k05 was changed in the store by another writer after the "
                                            "plan read it at revision "), r.err
    assert store_contents(clean_store)["/p/k05"] == "theirs"
    assert store_contents(clean_store)["/p/zz_theirs"] == "theirs"
    # Run again, the plan sees both and converges.
    r = run_sync(keyloom_sync, tmp_path, endpoint, text, "-prefix", "/p/", "-prune")
    assert (r.status, r.err) == (0, "")
    assert store_contents(clean_store) == {f"/p/k{i:02}": "new" for i in range(6)}


def test_a_compaction_during_the_read_reads_everything_again(keyloom_sync, tmp_path, single, proxy_to):
    endpoint = single.members[0].endpoint
    host, port = endpoint.rsplit(":", 1)
    store = etcd3.client(host=host, port=int(port))
    for i in range(6):
        store.put(f"/p/k{i:02}", "old")
    first = store.get("/p/k05")[1].mod_revision
    compacted = []

    def before(method, number):
        # Before the second page: a change on a later page, then the store compacted past the revision
        # the first page pinned.
        if method == RANGE and number == 1:
            store.put("/p/k05", "theirs")
            compacted.append(store.get("/p/k05")[1].mod_revision)
            store.compact(compacted[0])
    proxy = proxy_to(endpoint, before)
    text = file_of([(f"k{i:02}", "new") for i in range(6)])
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, text, "-dry-run", "-json", "-prefix", "/p/", "-prune")
    assert r.status == 1, r.err
    warning = (f"warning: the store was compacted past revision {first} while reading the keys under /p/; "
               f"the plan's keys are read again at revision {compacted[0]}")
    assert [(line["level"], line["msg"]) for line in map(json.loads, r.err.splitlines())] == [("warn", warning)]
    plan = json.loads(r.stdout)
    assert plan["revision"] == compacted[0]
    assert [(c["key"], c.get("old")) for c in plan["changes"]] == \
        [(f"/p/k{i:02}", "theirs" if i == 5 else "old") for i in range(6)]
    # Two pages at the lost revision's first, the refused one, then two again.
    assert proxy.calls.count(RANGE) == 4
    assert plan["warnings"] == [warning]


def test_the_timeout_bounds_each_page(keyloom_sync, tmp_path, clean_store, proxy_to, endpoint):
    for i in range(4 * PAGE_KEYS):
        clean_store.put(f"/p/k{i:02}", "v")

    def slow(method, number, context):
        if method == RANGE:
            time.sleep(0.5)
    proxy = proxy_to(endpoint, None, slow)
    # Four pages of half a second each: two seconds in all, each well within -timeout.
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, file_of([("k00", "v")]), "-dry-run", "-prefix", "/p/",
                 "-timeout", "1500ms")
    assert (r.status, r.err) == (0, "")
    assert proxy.calls.count(RANGE) == 4


# A page answered after -timeout: the report names the page and the option.
def test_a_late_page_is_named(keyloom_sync, tmp_path, clean_store, proxy_to, endpoint):
    for i in range(3 * PAGE_KEYS):
        clean_store.put(f"/p/k{i:02}", "v")

    def late(method, number, context):
        if method == RANGE and number == 2:
            time.sleep(1.5)
    proxy = proxy_to(endpoint, None, late)
    r = run_sync(keyloom_sync, tmp_path, proxy.endpoint, file_of([("k00", "v")]), "-dry-run", "-prefix", "/p/",
                 "-timeout", "1s")
    assert r.status == 2
    assert r.panic_lines() == ["panic: context deadline exceeded (reading page 3 of the keys under /p/; "
                               "-timeout bounds each request)\n"]


# -watch's first read is paged too: it watches from the revision after the first page's, so a change
# made between two pages comes as drift (shown here, with -dry-run) rather than being lost.
def test_watch_starts_after_the_first_pages_revision(tmp_path, clean_store, proxy_to, endpoint):
    for i in range(6):
        clean_store.put(f"/p/k{i:02}", "old")
    revision = clean_store.get("/p/k05")[1].mod_revision
    # Before its first read, -watch asks the store for its revision (a Range) to know that it answers.
    proxy = proxy_to(endpoint, write_between_pages(clean_store, first_page=1))
    (tmp_path / "boot.yml").write_text(file_of([(f"k{i:02}", "new") for i in range(6)]))
    run = WatchRun(SYNC_BIN, "-watch", "-dry-run", "-etcd", proxy.endpoint, "-file", "boot.yml",
                   "-prefix", "/p/", "-prune", cwd=tmp_path)
    try:
        lines = run.wait_for(" watching ")
        # The revision asked, then two pages before it watches; the other writer came in between.
        assert proxy.calls.count(RANGE) == 3
        assert any(line.endswith('~ /p/k05: "old" → "new"') for line in lines), lines
        assert lines[-1].endswith(f" watching 1 range from revision {revision + 1}")
        drift = run.wait_for("/p/k05")
        assert drift[-1].endswith('~ /p/k05: "theirs" → "new"'), drift
    finally:
        run.kill()
