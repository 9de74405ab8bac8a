"""The connection to the store: TLS chosen by the first endpoint, the process's default trust, and a
store that requires authentication, which the tool never offers."""
import base64
import json

import etcd3
import pytest

from etcd_procs import Member

ROOTS = "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"  # gRPC's default trust roots for the process
DEAD = "127.0.0.1:1"  # nothing listens here


def report(r):
    """The failure report's lines, without the store client's own diagnostic lines."""
    return [l for l in r.err.splitlines(keepends=True) if l.startswith("panic: ") or l.startswith("\tpanic: ")]


def attempts(r):
    """The attempts that the store client logged as failed, from its retry lines."""
    lines = [json.loads(l) for l in r.err.splitlines() if l.startswith("{")]
    return [line["attempt"] for line in lines if line["msg"] == "retrying of unary invoker failed"]


@pytest.fixture(scope="module")
def tls_member(pki):
    """A member that serves clients over TLS only: https on a TCP port and unixs on a socket."""
    member = Member(pki=pki)
    yield member
    member.stop()


@pytest.fixture(scope="module")
def tls_store(tls_member, pki):
    return etcd3.client(host="127.0.0.1", port=tls_member.port, ca_cert=pki.ca)


def endpoint_list(form, member):
    return form.format(port=member.port, sock=member.unixs_socket, dead=DEAD)


BOOT = "svc:\n  name: billing api\n  port: 8080\n"
EXPORTED = b'svc:\n  name: billing api\n  port: "8080"\n'


# Endpoint lists whose first endpoint names TLS: the whole list is then spoken to over TLS, whatever
# scheme the later endpoints carry, and requests go to whichever endpoint is ready.
@pytest.mark.parametrize("form", [
    "https://127.0.0.1:{port}",
    "https://localhost:{port}",
    "unixs://{sock}",
    "https://{dead},http://127.0.0.1:{port}",
    "https://{dead},127.0.0.1:{port}",
    "unixs:///nonexistent.sock,unix://{sock}",
])
def test_tls_endpoint_provisions_and_exports(keyloom, tmp_path, monkeypatch, pki, tls_member, tls_store, form):
    monkeypatch.setenv(ROOTS, pki.ca)
    tls_store.delete_prefix(b"/svc/")
    target = endpoint_list(form, tls_member)
    boot = tmp_path / "boot.yml"
    boot.write_text(BOOT)

    r = keyloom("-etcd", target, "-file", str(boot), "-timeout", "30s")
    assert (r.status, r.stderr) == (0, b""), r.err
    assert r.stdout == b"insert key  /svc/name\ninsert key  /svc/port\n"
    assert {m.key: v for v, m in tls_store.get_prefix(b"/svc/")} == {b"/svc/name": b"billing api",
                                                                   b"/svc/port": b"8080"}

    out = tmp_path / "out.yml"
    r = keyloom("-etcd", target, "-import", "-prefix", "/svc/", "-file", str(out), "-timeout", "30s")
    assert (r.status, r.stdout, r.stderr) == (0, b"", b""), r.err
    assert out.read_bytes() == EXPORTED


# Verification skipped (etcdctl's ETCDCTL_INSECURE_SKIP_TLS_VERIFY) and no client certificate: a
# server whose authority nothing trusts is taken, also behind an endpoint without a scheme.
@pytest.mark.parametrize("form", ["https://127.0.0.1:{port}", "127.0.0.1:{port}"])
def test_skipping_verification_without_a_client_certificate(keyloom, tmp_path, monkeypatch, tls_member, tls_store,
                                                            form):
    monkeypatch.delenv(ROOTS, raising=False)
    monkeypatch.setenv("ETCDCTL_INSECURE_SKIP_TLS_VERIFY", "true")
    tls_store.delete_prefix(b"/svc/")
    boot = tmp_path / "boot.yml"
    boot.write_text(BOOT)
    r = keyloom("-etcd", endpoint_list(form, tls_member), "-file", str(boot), "-timeout", "30s")
    assert (r.status, r.stderr) == (0, b""), r.err
    assert {m.key: v for v, m in tls_store.get_prefix(b"/svc/")} == {b"/svc/name": b"billing api",
                                                                   b"/svc/port": b"8080"}


# Connections that never become usable: a request then waits for a ready connection until its
# deadline passes. Each case: the endpoint list and the trust roots the process gets (None: the
# platform's defaults, which do not know the test authority).
REFUSED = [
    pytest.param("https://127.0.0.1:{port}", "other_ca", id="https-untrusted-authority"),
    pytest.param("https://127.0.0.1:{port}", None, id="https-default-trust"),
    pytest.param("unixs://{sock}", "other_ca", id="unixs-untrusted-authority"),
    pytest.param("127.0.0.1:{port}", "ca", id="plain"),
    pytest.param("http://127.0.0.1:{port}", "ca", id="http"),
    pytest.param("unix://{sock}", "ca", id="unix"),
    pytest.param("http://{dead},https://127.0.0.1:{port}", "ca", id="first-endpoint-plain"),
]


@pytest.mark.parametrize("form, roots", REFUSED)
def test_provisioning_over_an_unusable_transport_fails_at_the_deadline(
        keyloom, tmp_path, monkeypatch, pki, tls_member, tls_store, form, roots):
    if roots:
        monkeypatch.setenv(ROOTS, getattr(pki, roots))
    else:
        monkeypatch.delenv(ROOTS, raising=False)
    tls_store.delete_prefix(b"/svc/")
    boot = tmp_path / "boot.yml"
    boot.write_text(BOOT)
    r = keyloom("-etcd", endpoint_list(form, tls_member), "-file", str(boot), "-timeout", "700ms")
    assert r.status == 2
    assert r.stdout == b"insert key  /svc/name\n"
    assert report(r) == ["panic: context deadline exceeded\n"]
    assert r.seconds >= 0.7
    assert list(tls_store.get_prefix(b"/svc/")) == []


@pytest.mark.parametrize("form, roots", REFUSED)
def test_export_over_an_unusable_transport_fails_at_the_deadline(
        keyloom, tmp_path, monkeypatch, pki, tls_member, form, roots):
    if roots:
        monkeypatch.setenv(ROOTS, getattr(pki, roots))
    else:
        monkeypatch.delenv(ROOTS, raising=False)
    out = tmp_path / "out.yml"
    out.write_text("old content\n")
    r = keyloom("-etcd", endpoint_list(form, tls_member), "-import", "-prefix", "/", "-file", str(out),
                "-timeout", "700ms")
    assert r.status == 2
    assert r.stdout == b""
    assert report(r) == ["panic: context deadline exceeded\n"]
    assert r.seconds >= 0.7
    assert out.read_bytes() == b"old content\n"


def test_tls_endpoint_against_a_plain_store_fails_at_the_deadline(keyloom, tmp_path, monkeypatch, pki, endpoint):
    monkeypatch.setenv(ROOTS, pki.ca)
    r = keyloom("-etcd", "https://" + endpoint, "-import", "-file", str(tmp_path / "out.yml"), "-timeout", "700ms")
    assert r.status == 2
    assert report(r) == ["panic: context deadline exceeded\n"]
    assert (tmp_path / "out.yml").read_bytes() == b""


@pytest.fixture(scope="module")
def auth_member():
    """A plain member that requires authentication; it holds one key, written before that was enabled."""
    member = Member()
    for args in (("user", "add", "root:pw"), ("user", "grant-role", "root", "root"),
                 ("put", "/services/config/seed", "1"), ("auth", "enable")):
        r = member.ctl(*args)
        assert r.returncode == 0, r.stderr
    yield member
    member.stop()


def authenticated_contents(member):
    """Every key of the store with its value, read as the root user."""
    r = member.ctl("get", "--prefix", "", "-w", "json", user="root:pw")
    assert r.returncode == 0, r.stderr
    kvs = json.loads(r.stdout).get("kvs", [])
    return {base64.b64decode(kv["key"]): base64.b64decode(kv.get("value", "")) for kv in kvs}


# A store that requires authentication rejects every request of the tool with its own text: the tool
# offers no credentials, and a rejection ends the request after its first attempt.
def test_provisioning_into_a_store_that_requires_authentication(keyloom, tmp_path, auth_member):
    boot = tmp_path / "boot.yml"
    boot.write_text("a: 1\nb: 2\n")
    r = keyloom("-etcd", auth_member.host_port, "-file", str(boot), "-timeout", "60s")
    assert r.status == 2
    assert r.stdout == b"insert key  /a\n"
    assert report(r) == ["panic: etcdserver: user name is empty\n"]
    assert attempts(r) == [0]
    assert r.seconds < 30  # rejected, not waited on until the deadline
    assert authenticated_contents(auth_member) == {b"/services/config/seed": b"1"}


def test_export_from_a_store_that_requires_authentication(keyloom, tmp_path, auth_member):
    out = tmp_path / "out.yml"
    out.write_text("old content\n")
    r = keyloom("-etcd", auth_member.host_port, "-import", "-file", str(out), "-timeout", "60s")
    assert r.status == 2
    assert r.stdout == b""
    assert report(r) == ["panic: etcdserver: user name is empty\n"]
    assert attempts(r) == [0]
    assert r.seconds < 30
    assert out.read_bytes() == b"old content\n"


# Deploy machines often have a proxy in the environment; gRPC would route even loopback connections
# through it. A store on this machine is reached directly, whatever the proxy settings say.
@pytest.mark.parametrize("variable", ["http_proxy", "https_proxy", "grpc_proxy"])
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_proxy_in_the_environment_is_not_used_for_a_local_store(keyloom, tmp_path, monkeypatch, endpoint,
                                                                 clean_store, variable, host):
    monkeypatch.setenv(variable, "http://" + DEAD)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    boot = tmp_path / "boot.yml"
    boot.write_text(BOOT)
    target = host + ":" + endpoint.rsplit(":", 1)[1]
    r = keyloom("-etcd", target, "-file", str(boot), "-timeout", "5s")
    assert (r.status, r.err) == (0, "")
    out = tmp_path / "out.yml"
    r = keyloom("-etcd", target, "-import", "-prefix", "/svc/", "-file", str(out), "-timeout", "5s")
    assert (r.status, r.err) == (0, "")
    assert out.read_bytes() == EXPORTED
