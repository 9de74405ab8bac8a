"""What a run that cannot reach the store says about each endpoint: one JSON line per endpoint that
never had a connection, naming the step that fails (the name, the connection, the TLS handshake and
either side's certificate), written before the failure report; an endpoint that can never be used is
reported when the client is set up. gRPC's own log lines stay away unless asked for, and no output
shows the user-info part of an endpoint."""
import datetime
import json
import re
import socket
import subprocess

import pytest

from conftest import BIN, SYNC_BIN, run_keyloom
from etcd_procs import Member

VARIABLES = ("ETCDCTL_CACERT", "ETCDCTL_CERT", "ETCDCTL_KEY", "ETCDCTL_USER", "ETCDCTL_PASSWORD",
             "ETCDCTL_INSECURE_SKIP_TLS_VERIFY", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "GRPC_VERBOSITY", "GRPC_TRACE")
BOOT = "svc:\n  name: billing api\n"
NO_CONNECTION = "no connection to the store"
GRPC_LOG_LINE = re.compile(r"[EWI]\d{4}")  # gRPC's own log lines begin with the severity and the date


@pytest.fixture(autouse=True)
def no_settings(monkeypatch):
    """Every test starts without credentials or gRPC log settings in the environment."""
    for variable in VARIABLES:
        monkeypatch.delenv(variable, raising=False)


@pytest.fixture(scope="module")
def members(pki):
    """TLS members: one plain TLS server, one that requires a client certificate of the test
    authority, one whose certificate names another host and 127.0.0.1 but not localhost, and one
    whose certificate has expired."""
    made = {
        "tls": Member(pki=pki),
        "cert": Member(pki=pki, flags=["--client-cert-auth", "--trusted-ca-file", pki.ca], admin=pki.client("root")),
        "named": Member(pki=pki.with_server("named", "subjectAltName=DNS:other.example,IP:127.0.0.1")),
        "expired": Member(pki=pki.with_server("expired", "subjectAltName=IP:127.0.0.1", days=-1)),
    }
    yield made
    for member in made.values():
        member.stop()


def end_date(certificate):
    """The certificate's last day of validity, as the connection lines write dates."""
    end = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", certificate], capture_output=True,
                         check=True, text=True).stdout.strip().split("=", 1)[1]
    return datetime.datetime.strptime(end, "%b %d %H:%M:%S %Y %Z").strftime("%Y-%m-%d %H:%M:%S UTC")


def cases(pki, members, endpoint):
    """Each case: the variables set, the -etcd text, and the lines expected about endpoints without a
    connection, in order: (target, error), where an error ending in "..." gives only its start."""
    tls, cert, named, expired_server = (members[name].port for name in ("tls", "cert", "named", "expired"))
    expired, stranger = pki.client("deployer", days=-1), pki.client("deployer", ca="other-ca")
    return {
        "wrong-authority": ({"ETCDCTL_CACERT": pki.other_ca}, f"https://127.0.0.1:{tls}", [
            (f"https://127.0.0.1:{tls}",
             f"server certificate not trusted by ETCDCTL_CACERT {pki.other_ca} (issued by CN=keyloom test CA)")]),
        "system-trust": ({}, f"https://127.0.0.1:{tls}", [
            (f"https://127.0.0.1:{tls}",
             "server certificate not trusted by the system's trust store (issued by CN=keyloom test CA)")]),
        "no-client-certificate": ({"ETCDCTL_CACERT": pki.ca}, f"https://127.0.0.1:{cert}", [
            (f"https://127.0.0.1:{cert}", "the server requires a client certificate; ETCDCTL_CERT is not set")]),
        "client-certificate-of-another-authority": (
            {"ETCDCTL_CACERT": pki.ca, "ETCDCTL_CERT": stranger[0], "ETCDCTL_KEY": stranger[1]},
            f"https://127.0.0.1:{cert}", [
                (f"https://127.0.0.1:{cert}", "client certificate refused by the server: issued by "
                                              "CN=unrelated test CA, which the server does not trust")]),
        "expired-client-certificate": (
            {"ETCDCTL_CACERT": pki.ca, "ETCDCTL_CERT": expired[0], "ETCDCTL_KEY": expired[1]},
            f"https://127.0.0.1:{cert}", [
                (f"https://127.0.0.1:{cert}", "client certificate refused by the server: it expired on ...")]),
        "server-certificate-for-another-name": ({"ETCDCTL_CACERT": pki.ca}, f"https://localhost:{named}", [
            (f"https://localhost:{named}",
             "server certificate does not name localhost (it names DNS:other.example, IP:127.0.0.1)")]),
        "expired-server-certificate": ({"ETCDCTL_CACERT": pki.ca}, f"https://127.0.0.1:{expired_server}", [
            (f"https://127.0.0.1:{expired_server}",
             f"server certificate expired on {end_date(members['expired'].pki.cert)}")]),
        "tls-server-behind-a-plain-endpoint": ({}, f"127.0.0.1:{tls}", [
            (f"127.0.0.1:{tls}", "the server speaks TLS: use https:// or set ETCDCTL_CACERT")]),
        "tls-server-behind-http": ({"ETCDCTL_CACERT": pki.ca}, f"http://127.0.0.1:{tls}", [
            (f"http://127.0.0.1:{tls}", "the server speaks TLS: use https://")]),
        "plain-server-behind-https": ({"ETCDCTL_CACERT": pki.ca}, f"https://{endpoint}", [
            (f"https://{endpoint}", "the server does not speak TLS: use http://")]),
        "refused-port": ({}, "127.0.0.1:1", [("127.0.0.1:1", "connection refused")]),
        "refused-ipv6-port": ({}, "[::1]:1", [("[::1]:1", "connection refused")]),
        "unresolvable-name": ({}, "no-such-host.invalid:2379", [
            ("no-such-host.invalid:2379", "name not resolved: no-such-host.invalid (...")]),
        "missing-socket": ({}, "unix:///nonexistent/etcd.sock", [
            ("unix:///nonexistent/etcd.sock", "connect /nonexistent/etcd.sock: no such file or directory")]),
        "empty": ({}, "", [("", "unusable endpoint: empty")]),
        "no-port": ({}, "127.0.0.1", [("127.0.0.1", "unusable endpoint: no port")]),
        "path-after-the-port": ({}, "http://127.0.0.1:2379/v3", [
            ("http://127.0.0.1:2379/v3", "unusable endpoint: path after the port")]),
        "unknown-scheme": ({}, "ftp://127.0.0.1:2379", [
            ("ftp://127.0.0.1:2379", "unusable endpoint: unknown scheme (known: http, https, unix, unixs)")]),
        "upper-case-scheme": ({}, "HTTP://127.0.0.1:2379", [
            ("HTTP://127.0.0.1:2379", "unusable endpoint: scheme not in lower case")]),
        "blanks-around": ({}, " 127.0.0.1:2379", [(" 127.0.0.1:2379", "unusable endpoint: blanks around it")]),
        # Unusable endpoints are reported when the client is set up, the others at the deadline.
        "several-endpoints": ({}, "127.0.0.1:1,,https://deployer:s3cret@127.0.0.1:2379/", [
            ("", "unusable endpoint: empty"),
            ("https://127.0.0.1:2379/", "unusable endpoint: path after the port"),
            ("127.0.0.1:1", "connection refused")]),
    }


CASES = ["wrong-authority", "system-trust", "no-client-certificate", "client-certificate-of-another-authority",
         "expired-client-certificate", "server-certificate-for-another-name", "expired-server-certificate",
         "tls-server-behind-a-plain-endpoint", "tls-server-behind-http", "plain-server-behind-https", "refused-port",
         "refused-ipv6-port", "unresolvable-name", "missing-socket", "empty", "no-port", "path-after-the-port", "unknown-scheme",
         "upper-case-scheme", "blanks-around", "several-endpoints"]


def provision(keyloom, tmp_path, target):
    boot = tmp_path / "boot.yml"
    boot.write_text(BOOT)
    r = keyloom("-etcd", target, "-file", str(boot), "-timeout", "700ms")
    assert r.stdout == b"insert key  /svc/name\n"
    return r


def export(keyloom, tmp_path, target):
    out = tmp_path / "out.yml"
    out.write_text("old content\n")
    r = keyloom("-etcd", target, "-import", "-prefix", "/svc/", "-file", str(out), "-timeout", "700ms")
    assert r.stdout == b""
    assert out.read_bytes() == b"old content\n"
    return r


# What keyloom-sync's deadline report adds when its first request, for the lock, runs out of time.
SYNC_FIRST_REQUEST_REPORT = " (granting the lock's lease; -timeout bounds each request)"


def sync(keyloom, tmp_path, target):
    """keyloom-sync: its first request, the read of the store, fails."""
    boot = tmp_path / "boot.yml"
    boot.write_text(BOOT)
    r = run_keyloom("-etcd", target, "-file", str(boot), "-timeout", "700ms", binary=SYNC_BIN)
    assert r.stdout == b""
    return r


def json_lines(r):
    return [json.loads(line) for line in r.err.splitlines() if line.startswith("{")]


def check_failure(r, expected, report="panic: context deadline exceeded"):
    """The run failed at the deadline with the expected lines about endpoints and no line of gRPC's."""
    assert r.status == 2
    assert [line for line in r.err.splitlines() if GRPC_LOG_LINE.match(line)] == []
    assert [line for line in r.err.splitlines() if not line.startswith("{")] == [report]
    reported = [line for line in json_lines(r) if line["msg"] == NO_CONNECTION]
    for line in reported:
        assert list(line) == ["level", "ts", "caller", "msg", "target", "error"]
        assert (line["level"], line["caller"]) == ("warn", "store.cpp")
    assert len(reported) == len(expected), r.err
    for line, (target, error) in zip(reported, expected):
        assert line["target"] == target
        if error.endswith("..."):
            assert line["error"].startswith(error[:-3]), line["error"]
        else:
            assert line["error"] == error


@pytest.mark.parametrize("job", [provision, export], ids=["provision", "export"])
@pytest.mark.parametrize("case", CASES)
def test_each_endpoint_without_a_connection_is_reported_with_the_reason(
        keyloom, tmp_path, monkeypatch, pki, members, endpoint, case, job):
    variables, target, expected = cases(pki, members, endpoint)[case]
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    check_failure(job(keyloom, tmp_path, target), expected)


def test_skipping_verification_is_no_server_certificate_problem(keyloom, tmp_path, monkeypatch, pki, members):
    # The client certificate is still missing: that is what is reported, not the unknown authority.
    monkeypatch.setenv("ETCDCTL_INSECURE_SKIP_TLS_VERIFY", "true")
    target = f"https://127.0.0.1:{members['cert'].port}"
    check_failure(provision(keyloom, tmp_path, target),
                  [(target, "the server requires a client certificate; ETCDCTL_CERT is not set")])


@pytest.fixture
def silent_endpoints():
    """Three endpoints whose connections the system accepts and nobody ever answers."""
    listeners = []
    for _ in range(3):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        listeners.append(listener)
    yield [f"127.0.0.1:{listener.getsockname()[1]}" for listener in listeners]
    for listener in listeners:
        listener.close()


# Each endpoint's check takes about a second when nothing answers; side by side, the report of all
# three is out within about a second of the deadline, not three.
@pytest.mark.parametrize("job", [provision, sync], ids=["keyloom", "keyloom-sync"])
def test_endpoints_are_checked_side_by_side_after_the_deadline(tmp_path, silent_endpoints, job):
    boot = tmp_path / "boot.yml"
    boot.write_text(BOOT)
    r = run_keyloom("-etcd", ",".join(silent_endpoints), "-file", str(boot), "-timeout", "300ms",
                    binary=SYNC_BIN if job is sync else BIN)
    # keyloom-sync's report names its first request, the lock's lease, and the option to raise.
    report = "panic: context deadline exceeded" + (SYNC_FIRST_REQUEST_REPORT if job is sync else "")
    check_failure(r, [(target, "the server accepts the connection but does not answer") for target in silent_endpoints],
                  report)
    assert r.seconds < 2.5


# Each case: the -etcd text, and the endpoint list as the retry lines show it. Passwords may hold
# '/' and '@'; the user and password words all begin with "deploy" and "s3cr".
@pytest.mark.parametrize("target, shown", [
    ("https://deployer:s3cret@127.0.0.1:1", "https://127.0.0.1:1"),
    ("deployer:s3cret@127.0.0.1:1,https://deployer:s3cret@etcd.example", "127.0.0.1:1,https://etcd.example"),
    ("http://deploy:s3cr/et@127.0.0.1:1", "http://127.0.0.1:1"),
    ("deploy:s3cr/@et@127.0.0.1:1,http://deploy:s3cr/et@127.0.0.1", "127.0.0.1:1,http://127.0.0.1"),
    ("unix://deploy:s3cr/et@/nonexistent/etcd.sock", "unix:///nonexistent/etcd.sock"),
])
@pytest.mark.parametrize("job", [provision, export, sync], ids=["provision", "export", "sync"])
def test_no_output_shows_the_user_info_of_an_endpoint(keyloom, tmp_path, target, shown, job):
    r = job(keyloom, tmp_path, target)
    assert r.status == 2
    for word in (b"s3cr", b"deploy"):
        assert word not in r.stdout + r.stderr
    retries = [line for line in json_lines(r) if line["msg"] == "retrying of unary invoker failed"]
    assert retries and {line["target"] for line in retries} == {"etcd-endpoints://" + shown}


@pytest.mark.parametrize("variable, value", [("GRPC_VERBOSITY", "debug"), ("GRPC_TRACE", "handshaker")])
def test_grpc_log_lines_appear_when_asked_for(keyloom, tmp_path, monkeypatch, pki, members, variable, value):
    monkeypatch.setenv("ETCDCTL_CACERT", pki.other_ca)
    monkeypatch.setenv(variable, value)
    r = provision(keyloom, tmp_path, f"https://127.0.0.1:{members['tls'].port}")
    assert r.status == 2
    assert any(GRPC_LOG_LINE.match(line) for line in r.err.splitlines()), r.err
    assert r.err.endswith("\npanic: context deadline exceeded\n")


# gRPC's own errors are keyloom-sync's warnings, JSON lines like the store client's: an error after
# which gRPC aborts the process (a poll strategy that cannot poll) is said before the end. gRPC's
# lines of other severities stay away.
def test_grpc_errors_are_keyloom_sync_warnings(tmp_path, monkeypatch, endpoint):
    monkeypatch.setenv("GRPC_POLL_STRATEGY", "none")
    r = sync(None, tmp_path, endpoint)
    assert r.status != 0
    assert [line for line in r.err.splitlines() if GRPC_LOG_LINE.match(line)] == [], r.err
    errors = [line for line in json_lines(r) if line["msg"] == "gRPC error"]
    assert errors, r.err
    assert {(line["level"], line["caller"].split("/")[0]) for line in errors} == {("warn", "grpc")}
    assert "non-polling" in errors[0]["error"], r.err
