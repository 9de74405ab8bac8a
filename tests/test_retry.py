"""Which request attempts the store client repeats, and the deadline it keeps. A stand-in for etcd
(tests/fake_etcd.py) answers each attempt from a script, so that an attempt can fail in a chosen way
and the next one succeed; the longest timeout runs against the real test etcd."""
import json

import grpc
import pytest

from conftest import store_contents
from fake_etcd import Abort, authenticate_response, put_request, range_response

C = grpc.StatusCode
OK_PUT = b""  # an empty PutResponse
PAIRS = [(b"/services/config/app/name", b"billing"), (b"/services/config/app/port", b"8080")]
EXPORTED = b'services:\n  config:\n    app:\n      name: billing\n      port: "8080"\n'


# The names the client's texts give the status codes.
CODE_NAMES = {C.CANCELLED: "Canceled", C.DEADLINE_EXCEEDED: "DeadlineExceeded", C.INVALID_ARGUMENT: "InvalidArgument",
              C.UNAVAILABLE: "Unavailable", C.PERMISSION_DENIED: "PermissionDenied"}


def status_text(answer):
    """The client's text for an attempt that ended with the Abort `answer`."""
    return f"rpc error: code = {CODE_NAMES[answer.code]} desc = {answer.details}"


def attempt_lines(run):
    """The store client's lines about failed attempts, parsed."""
    return [json.loads(line) for line in run.err.splitlines() if line.startswith("{")]


def check_attempts(run, server, method, attempts, errors):
    """The server got `attempts` identical requests and the client logged one line per failed one."""
    got = server.requests[method]
    assert len(got) == attempts
    assert all(request == got[0] for request in got)
    lines = attempt_lines(run)
    assert [line["attempt"] for line in lines] == list(range(len(errors)))
    assert [line["error"] for line in lines] == errors
    assert all(line["target"] == "etcd-endpoints://" + server.endpoint for line in lines)


# Each case: the answers to the put of /a, how many attempts the client makes, and the failure report
# ("" when the run completes). A put that timed out or was cancelled before its deadline is tried again;
# one the store rejected, or that found the member unavailable, is not, although the next attempt
# would have succeeded.
PUT_CASES = [
    pytest.param([Abort(C.CANCELLED, "context canceled"), OK_PUT], 2, "", id="cancelled-then-ok"),
    pytest.param([Abort(C.DEADLINE_EXCEEDED, "leader changed"), OK_PUT], 2, "", id="deadline-exceeded-then-ok"),
    pytest.param([Abort(C.INVALID_ARGUMENT, "bad key"), OK_PUT], 1,
                 "rpc error: code = InvalidArgument desc = bad key", id="invalid-argument"),
    pytest.param([Abort(C.UNAVAILABLE, "member going away"), OK_PUT], 1,
                 "rpc error: code = Unavailable desc = member going away", id="unavailable"),
]


@pytest.mark.parametrize("answers, attempts, report", PUT_CASES)
def test_put_attempts(keyloom, tmp_path, fake_etcd, answers, attempts, report):
    server = fake_etcd(put=answers)
    (tmp_path / "boot.yml").write_text("a: 1\n")
    r = keyloom("-etcd", server.endpoint, "-file", "boot.yml", "-timeout", "10s", cwd=tmp_path)
    assert r.stdout == b"insert key  /a\n"
    failed = [status_text(answer) for answer in answers[:attempts] if isinstance(answer, Abort)]
    check_attempts(r, server, "Put", attempts, failed)
    assert server.requests["Put"][0] == put_request(b"/a", b"1")
    if report:
        assert r.status == 2
        assert r.panic_lines() == [f"panic: {report}\n"]
    else:
        assert (r.status, r.panic_lines()) == (0, [])


# The same for the export's range request, which is also tried again when the member was unavailable.
RANGE_CASES = [
    pytest.param([Abort(C.UNAVAILABLE, "member going away")], 2, "", id="unavailable-then-ok"),
    pytest.param([Abort(C.CANCELLED, "context canceled")], 2, "", id="cancelled-then-ok"),
    pytest.param([Abort(C.DEADLINE_EXCEEDED, "leader changed")], 2, "", id="deadline-exceeded-then-ok"),
    pytest.param([Abort(C.PERMISSION_DENIED, "no access")], 1,
                 "rpc error: code = PermissionDenied desc = no access", id="permission-denied"),
]


@pytest.mark.parametrize("failures, attempts, report", RANGE_CASES)
def test_range_attempts(keyloom, tmp_path, fake_etcd, failures, attempts, report):
    server = fake_etcd(range=failures + [range_response(PAIRS)])
    r = keyloom("-etcd", server.endpoint, "-import", "-file", "out.yml", "-timeout", "10s", cwd=tmp_path)
    check_attempts(r, server, "Range", attempts, [status_text(f) for f in failures])
    if report:
        assert r.status == 2
        assert r.panic_lines() == [f"panic: {report}\n"]
        assert (tmp_path / "out.yml").read_bytes() == b""
    else:
        assert (r.status, r.panic_lines()) == (0, [])
        assert (tmp_path / "out.yml").read_bytes() == EXPORTED


def test_attempts_end_after_a_hundred(keyloom, tmp_path, fake_etcd):
    # Every attempt is cancelled: the hundredth failure ends the request long before its deadline.
    server = fake_etcd(put=[Abort(C.CANCELLED, "context canceled")])
    (tmp_path / "boot.yml").write_text("a: 1\n")
    r = keyloom("-etcd", server.endpoint, "-file", "boot.yml", "-timeout", "60s", cwd=tmp_path)
    assert r.status == 2
    check_attempts(r, server, "Put", 100, ["rpc error: code = Canceled desc = context canceled"] * 100)
    assert r.panic_lines() == ["panic: rpc error: code = Canceled desc = context canceled\n"]


def test_token_renewed_once_per_request(keyloom, tmp_path, fake_etcd, monkeypatch):
    # A store that refuses even a fresh token: the put is repeated once, after one renewal, and the
    # run then stops instead of logging in again and again.
    refused = Abort(C.UNAUTHENTICATED, "etcdserver: invalid auth token")
    server = fake_etcd(put=[refused], authenticate=[authenticate_response(b"token")])
    (tmp_path / "boot.yml").write_text("a: 1\n")
    monkeypatch.setenv("ETCDCTL_USER", "deployer:secret")
    r = keyloom("-etcd", server.endpoint, "-file", "boot.yml", "-timeout", "10s", cwd=tmp_path)
    assert r.status == 2
    assert (len(server.requests["Authenticate"]), len(server.requests["Put"])) == (2, 2)
    assert r.panic_lines() == ["panic: etcdserver: invalid auth token\n"]


def test_attempts_end_at_the_deadline(keyloom, tmp_path, fake_etcd):
    # Every attempt is cancelled and the pause between attempts is about 25 ms: a 300 ms deadline
    # ends the request after a dozen attempts or so, not after a hundred.
    server = fake_etcd(put=[Abort(C.CANCELLED, "context canceled")])
    (tmp_path / "boot.yml").write_text("a: 1\n")
    r = keyloom("-etcd", server.endpoint, "-file", "boot.yml", "-timeout", "300ms", cwd=tmp_path)
    assert r.status == 2
    assert r.panic_lines() == ["panic: context deadline exceeded\n"]
    attempts = len(server.requests["Put"])
    assert 2 <= attempts < 50
    assert len(attempt_lines(r)) == attempts


# The longest duration there is, and the round number of hours just under it. Its deadline lies past
# the end of the monotonic clock's range (for the round one, once the machine has been up for 47
# minutes) and must be taken as no deadline, not wrap around into the past.
LONGEST_TIMEOUTS = ["2562047h47m16.854775807s", "2562047h"]


@pytest.mark.parametrize("timeout", LONGEST_TIMEOUTS)
def test_longest_timeout_provisions(keyloom, tmp_path, endpoint, clean_store, timeout):
    (tmp_path / "boot.yml").write_text("a:\n  b: 1\nc: 2\n")
    r = keyloom("-etcd", endpoint, "-file", "boot.yml", "-timeout", timeout, cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert store_contents(clean_store) == {"/a/b": "1", "/c": "2"}


@pytest.mark.parametrize("timeout", LONGEST_TIMEOUTS)
def test_longest_timeout_exports(keyloom, tmp_path, endpoint, clean_store, timeout):
    for key, value in PAIRS:
        clean_store.put(key, value)
    r = keyloom("-etcd", endpoint, "-import", "-file", "out.yml", "-timeout", timeout, cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "out.yml").read_bytes() == EXPORTED
