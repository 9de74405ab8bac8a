"""Secured stores: members that require a client certificate, a certificate authority of one's own,
users with passwords, and tokens that expire during a run. The credentials come from the variables
that etcd's own command-line tools read; with none of them set a run is what tests/test_transport.py
shows."""
import base64
import json
import subprocess
import time

import pytest

from conftest import BIN, SYNC_BIN, store_contents
from etcd_procs import Member
from watch_run import WatchRun

VARIABLES = ("ETCDCTL_CACERT", "ETCDCTL_CERT", "ETCDCTL_KEY", "ETCDCTL_USER", "ETCDCTL_PASSWORD",
             "ETCDCTL_INSECURE_SKIP_TLS_VERIFY", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH")
ROOT_PASSWORD = "r00t-Secret-4711"
ALICE_PASSWORD = "Se:cret-0815"  # a password may hold colons: a user is split at the first one
OPS_PASSWORD = "0ps-Secret-42"  # the password of the user "ops:team", whose name holds a colon
PASSWORDS = (ROOT_PASSWORD, ALICE_PASSWORD, OPS_PASSWORD, "wrong-Secret-99")

BOOT = "svc:\n  name: billing api\n  port: 8080\n"
BOOT_KEYS = {b"/svc/name": b"billing api", b"/svc/port": b"8080"}
EXPORTED = b'svc:\n  name: billing api\n  port: "8080"\n'


@pytest.fixture(autouse=True)
def no_credentials(monkeypatch):
    """Every test starts without credentials in the environment and sets its own."""
    for variable in VARIABLES:
        monkeypatch.delenv(variable, raising=False)


def report(r):
    """The failure report's lines, without the store client's own diagnostic lines."""
    return [l for l in r.err.splitlines(keepends=True) if l.startswith("panic: ") or l.startswith("\tpanic: ")]


def retry_errors(r):
    """The error of each attempt that the store client logged as failed, from its retry lines."""
    lines = [json.loads(l) for l in r.err.splitlines() if l.startswith("{")]
    return [line["error"] for line in lines if line["msg"] == "retrying of unary invoker failed"]


def assert_no_secret(r):
    """No password and no JSON web token in anything the run wrote."""
    output = r.stdout + r.stderr
    for secret in PASSWORDS:
        assert secret.encode() not in output
    assert b"eyJ" not in output  # every JSON web token begins with the encoded '{"'


def ctl(member, *args):
    """Runs etcdctl against the member, as root once the member has authentication enabled."""
    r = member.ctl(*args, user=getattr(member, "login", None))
    assert r.returncode == 0, (args, r.stderr)
    return r


def contents(member, prefix="/"):
    """The keys under `prefix` with their values."""
    r = ctl(member, "get", "--prefix", prefix, "-w", "json")
    return {base64.b64decode(kv["key"]): base64.b64decode(kv.get("value", ""))
            for kv in json.loads(r.stdout).get("kvs", [])}


def enable_users(member):
    """Adds the test users and roles and enables authentication."""
    for args in USERS + [("auth", "enable")]:
        ctl(member, *args)
    member.login = "root:" + ROOT_PASSWORD


# Users and roles every member with authentication gets: root may do anything, alice and ops:team
# may read and write under /svc/ only.
USERS = [
    ("user", "add", "root:" + ROOT_PASSWORD), ("user", "grant-role", "root", "root"),
    ("role", "add", "svc"), ("role", "grant-permission", "svc", "--prefix=true", "readwrite", "/svc/"),
    ("user", "add", "alice:" + ALICE_PASSWORD), ("user", "grant-role", "alice", "svc"),
    ("user", "add", "ops:team", "--new-user-password", OPS_PASSWORD), ("user", "grant-role", "ops:team", "svc"),
]


@pytest.fixture(scope="module")
def cert_member(pki):
    """A member that serves TLS only and requires a client certificate signed by the test authority."""
    member = Member(pki=pki, flags=["--client-cert-auth", "--trusted-ca-file", pki.ca], admin=pki.client("root"))
    yield member
    member.stop()


@pytest.fixture(scope="module")
def users_member():
    """A plain member with users and roles and authentication enabled."""
    member = Member()
    enable_users(member)
    yield member
    member.stop()


@pytest.fixture(scope="module")
def cert_users_member(pki):
    """A member that requires a client certificate and has authentication enabled: a certificate
    alone then logs in as the user its common name names."""
    member = Member(pki=pki, flags=["--client-cert-auth", "--trusted-ca-file", pki.ca], admin=pki.client("root"))
    enable_users(member)
    yield member
    member.stop()


@pytest.fixture(scope="module")
def jwt_member(pki):
    """A plain member with authentication whose tokens are JSON web tokens that live two seconds."""
    public, private = pki.rsa_keys("jwt")
    member = Member(flags=[f"--auth-token=jwt,pub-key={public},priv-key={private},sign-method=RS256,ttl=2s"])
    enable_users(member)
    yield member
    member.stop()


def use_certificate(monkeypatch, pki, client):
    monkeypatch.setenv("ETCDCTL_CACERT", pki.ca)
    monkeypatch.setenv("ETCDCTL_CERT", client[0])
    monkeypatch.setenv("ETCDCTL_KEY", client[1])


def provision(keyloom, tmp_path, target, text=BOOT, timeout="30s"):
    boot = tmp_path / "boot.yml"
    boot.write_text(text)
    return keyloom("-etcd", target, "-file", str(boot), "-timeout", timeout)


def export(keyloom, tmp_path, target, prefix="/svc/", timeout="30s"):
    out = tmp_path / "out.yml"
    out.write_text("old content\n")
    r = keyloom("-etcd", target, "-import", "-prefix", prefix, "-file", str(out), "-timeout", timeout)
    return r, out.read_bytes()


# ---------------------------------------------------------------- client certificates

# A scheme-less endpoint uses TLS when certificates are given, as with etcdctl.
@pytest.mark.parametrize("form", ["https://127.0.0.1:{port}", "unixs://{sock}", "127.0.0.1:{port}"])
def test_client_certificate_provisions_and_exports(keyloom, tmp_path, monkeypatch, pki, cert_member, form):
    use_certificate(monkeypatch, pki, pki.client("deployer"))
    ctl(cert_member, "del", "--prefix", "/svc/")
    target = form.format(port=cert_member.port, sock=cert_member.unixs_socket)

    r = provision(keyloom, tmp_path, target)
    assert (r.status, r.stderr) == (0, b""), r.err
    assert r.stdout == b"insert key  /svc/name\ninsert key  /svc/port\n"
    assert contents(cert_member, "/svc/") == BOOT_KEYS

    r, exported = export(keyloom, tmp_path, target)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b""), r.err
    assert exported == EXPORTED


# keyloom-sync -watch sets gRPC up for a long idle (fixed windows, no backup polling): its
# connections still make TLS handshakes, by certificate or with verification skipped, and heal.
@pytest.mark.parametrize("skip_verify", [False, True], ids=["verified", "unverified"])
def test_watch_heals_over_tls(tmp_path, monkeypatch, pki, cert_member, skip_verify):
    use_certificate(monkeypatch, pki, pki.client("deployer"))
    if skip_verify:
        monkeypatch.setenv("ETCDCTL_INSECURE_SKIP_TLS_VERIFY", "true")
    ctl(cert_member, "del", "--prefix", "/svc/")
    boot = tmp_path / "boot.yml"
    boot.write_text(BOOT)
    run = WatchRun(SYNC_BIN, "-etcd", f"https://localhost:{cert_member.port}", "-prefix", "/svc", "-watch",
                   "-file", str(boot))
    kept = lambda: {k: v for k, v in contents(cert_member, "/svc/").items()  # noqa: E731
                    if not k.startswith(b"/svc/.keyloom-sync-watch/")}
    try:
        run.wait_for(" watching ")
        assert kept() == BOOT_KEYS
        ctl(cert_member, "put", "/svc/port", "9090")
        run.wait_for("healed 1 change")
        assert kept() == BOOT_KEYS
    finally:
        assert run.stop()[0] == 0, run.stderr()


def encrypted_key(path):
    """A copy of the private key in `path`, encrypted with a passphrase (made once)."""
    encrypted = path + ".encrypted"
    subprocess.run(["openssl", "pkey", "-in", path, "-aes256", "-passout", "pass:Key-Secret-7", "-out", encrypted],
                   check=True, capture_output=True)
    return encrypted


def credential_cases(pki, member):
    """Settings that cannot reach the member: (variables, endpoint, report or None for a connection
    that never becomes usable)."""
    deployer, stranger, other = pki.client("deployer"), pki.client("stranger"), pki.client("deployer", ca="other-ca")
    https, plain = f"https://127.0.0.1:{member.port}", f"http://127.0.0.1:{member.port}"
    missing = pki.dir + "/missing.pem"
    return {
        "no-client-certificate": ({"ETCDCTL_CACERT": pki.ca}, https, None),
        "certificate-of-another-authority": (
            {"ETCDCTL_CACERT": pki.ca, "ETCDCTL_CERT": other[0], "ETCDCTL_KEY": other[1]}, https, None),
        "plain-endpoint": ({"ETCDCTL_CACERT": pki.ca, "ETCDCTL_CERT": deployer[0], "ETCDCTL_KEY": deployer[1]},
                           plain, None),
        "missing-key-file": ({"ETCDCTL_CACERT": pki.ca, "ETCDCTL_CERT": deployer[0], "ETCDCTL_KEY": missing}, https,
                             f"open {missing}: no such file or directory"),
        "missing-authority-file": ({"ETCDCTL_CACERT": missing, "ETCDCTL_CERT": deployer[0],
                                    "ETCDCTL_KEY": deployer[1]}, https, f"open {missing}: no such file or directory"),
        "certificate-file-holds-a-key": (
            {"ETCDCTL_CACERT": pki.ca, "ETCDCTL_CERT": deployer[1], "ETCDCTL_KEY": deployer[1]}, https,
            f"ETCDCTL_CERT {deployer[1]}: no PEM certificate in the file"),
        "encrypted-key": (
            {"ETCDCTL_CACERT": pki.ca, "ETCDCTL_CERT": deployer[0], "ETCDCTL_KEY": encrypted_key(deployer[1])}, https,
            f"ETCDCTL_KEY {encrypted_key(deployer[1])}: the private key is encrypted; keyloom reads only unencrypted keys"),
        "key-file-holds-a-certificate": (
            {"ETCDCTL_CACERT": pki.ca, "ETCDCTL_CERT": deployer[0], "ETCDCTL_KEY": deployer[0]}, https,
            f"ETCDCTL_KEY {deployer[0]}: no PEM private key in the file"),
        "authority-file-holds-a-key": (
            {"ETCDCTL_CACERT": deployer[1], "ETCDCTL_CERT": deployer[0], "ETCDCTL_KEY": deployer[1]}, https,
            f"ETCDCTL_CACERT {deployer[1]}: no PEM certificate in the file"),
        "key-of-another-certificate": (
            {"ETCDCTL_CACERT": pki.ca, "ETCDCTL_CERT": deployer[0], "ETCDCTL_KEY": stranger[1]}, https,
            f"ETCDCTL_KEY {stranger[1]}: the private key does not match the certificate in {deployer[0]}"),
        "certificate-without-key": ({"ETCDCTL_CACERT": pki.ca, "ETCDCTL_CERT": deployer[0]}, https,
                                    "ETCDCTL_CERT is set but ETCDCTL_KEY is not: a client certificate needs both"),
        "key-without-certificate": ({"ETCDCTL_CACERT": pki.ca, "ETCDCTL_KEY": deployer[1]}, https,
                                    "ETCDCTL_KEY is set but ETCDCTL_CERT is not: a client certificate needs both"),
    }


CREDENTIAL_CASES = ["no-client-certificate", "certificate-of-another-authority", "plain-endpoint",
                    "missing-key-file", "missing-authority-file", "certificate-file-holds-a-key", "encrypted-key",
                    "key-file-holds-a-certificate", "authority-file-holds-a-key", "key-of-another-certificate",
                    "certificate-without-key", "key-without-certificate"]


# A connection that never becomes usable fails the first request at its deadline; a credential file
# that cannot be used stops the run before the bootstrap file is read or the export file touched.
# With verification skipped, any server certificate is taken, trusted or not (here: signed by no
# authority the system trusts, or by another one than the bundle given); the client certificate is
# still presented. An endpoint without a scheme uses TLS then too.
@pytest.mark.parametrize("form, bundle", [("https://127.0.0.1:{port}", None), ("127.0.0.1:{port}", None),
                                          ("https://localhost:{port}", "other_ca")])
def test_skipping_verification_takes_any_server_certificate(keyloom, tmp_path, monkeypatch, pki, cert_member, form,
                                                            bundle):
    if bundle:
        monkeypatch.setenv("ETCDCTL_CACERT", getattr(pki, bundle))
    deployer = pki.client("deployer")
    monkeypatch.setenv("ETCDCTL_CERT", deployer[0])
    monkeypatch.setenv("ETCDCTL_KEY", deployer[1])
    monkeypatch.setenv("ETCDCTL_INSECURE_SKIP_TLS_VERIFY", "true")
    ctl(cert_member, "del", "--prefix", "/svc/")
    target = form.format(port=cert_member.port)
    r = provision(keyloom, tmp_path, target)
    assert (r.status, r.stderr) == (0, b""), r.err
    assert contents(cert_member, "/svc/") == BOOT_KEYS
    r, exported = export(keyloom, tmp_path, target)
    assert (r.status, r.stderr) == (0, b""), r.err
    assert exported == EXPORTED


@pytest.mark.parametrize("case", CREDENTIAL_CASES)
def test_provisioning_with_unusable_credentials(keyloom, tmp_path, monkeypatch, pki, cert_member, case):
    variables, target, text = credential_cases(pki, cert_member)[case]
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    ctl(cert_member, "del", "--prefix", "/svc/")
    r = provision(keyloom, tmp_path, target, timeout="700ms")
    assert r.status == 2
    if text is None:
        assert r.stdout == b"insert key  /svc/name\n"
        assert report(r) == ["panic: context deadline exceeded\n"]
    else:
        assert r.stdout == b""
        assert r.err == f"panic: {text}\n"
    assert contents(cert_member, "/svc/") == {}


@pytest.mark.parametrize("case", CREDENTIAL_CASES)
def test_export_with_unusable_credentials(keyloom, tmp_path, monkeypatch, pki, cert_member, case):
    variables, target, text = credential_cases(pki, cert_member)[case]
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    r, exported = export(keyloom, tmp_path, target, timeout="700ms")
    assert (r.status, r.stdout) == (2, b"")
    if text is None:
        assert report(r) == ["panic: context deadline exceeded\n"]
    else:
        assert r.err == f"panic: {text}\n"
    assert exported == b"old content\n"


def test_credentials_are_read_before_the_bootstrap_file(keyloom, tmp_path, monkeypatch, pki):
    monkeypatch.setenv("ETCDCTL_CACERT", pki.dir + "/missing.pem")
    r = keyloom("-etcd", "https://127.0.0.1:1", "-file", str(tmp_path / "missing.yml"))
    assert (r.status, r.stdout) == (2, b"")
    assert r.err == f"panic: open {pki.dir}/missing.pem: no such file or directory\n"


# ---------------------------------------------------------------- users and passwords

@pytest.mark.parametrize("variables", [
    pytest.param({"ETCDCTL_USER": "root:" + ROOT_PASSWORD}, id="name:password"),
    pytest.param({"ETCDCTL_USER": "alice:" + ALICE_PASSWORD}, id="password-with-colons"),
    pytest.param({"ETCDCTL_USER": "alice", "ETCDCTL_PASSWORD": ALICE_PASSWORD}, id="name-and-password-variable"),
    # With the password variable the user variable is the whole name, colons included.
    pytest.param({"ETCDCTL_USER": "ops:team", "ETCDCTL_PASSWORD": OPS_PASSWORD}, id="name-with-a-colon"),
])
def test_user_provisions_and_exports(keyloom, tmp_path, monkeypatch, users_member, variables):
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    ctl(users_member, "del", "--prefix", "/svc/")
    r = provision(keyloom, tmp_path, users_member.host_port)
    assert (r.status, r.stderr) == (0, b""), r.err
    assert r.stdout == b"insert key  /svc/name\ninsert key  /svc/port\n"
    assert contents(users_member, "/svc/") == BOOT_KEYS

    r, exported = export(keyloom, tmp_path, users_member.host_port)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b""), r.err
    assert exported == EXPORTED


def test_restricted_user_stops_at_a_key_outside_its_rights(keyloom, tmp_path, monkeypatch, users_member):
    monkeypatch.setenv("ETCDCTL_USER", "alice:" + ALICE_PASSWORD)
    ctl(users_member, "del", "--prefix", "/")
    r = provision(keyloom, tmp_path, users_member.host_port, text="svc:\n  a: 1\nother: 2\nsvc/c: 3\n")
    assert r.status == 2
    assert r.stdout == b"insert key  /svc/a\ninsert key  /other\n"
    assert report(r) == ["panic: etcdserver: permission denied\n"]
    assert contents(users_member) == {b"/svc/a": b"1"}
    assert_no_secret(r)


def test_restricted_user_cannot_export_outside_its_rights(keyloom, tmp_path, monkeypatch, users_member):
    monkeypatch.setenv("ETCDCTL_USER", "alice:" + ALICE_PASSWORD)
    r, exported = export(keyloom, tmp_path, users_member.host_port, prefix="/")
    assert (r.status, r.stdout) == (2, b"")
    assert report(r) == ["panic: etcdserver: permission denied\n"]
    assert exported == b"old content\n"


def test_wrong_password_writes_nothing(keyloom, tmp_path, monkeypatch, users_member):
    monkeypatch.setenv("ETCDCTL_USER", "alice:wrong-Secret-99")
    ctl(users_member, "del", "--prefix", "/")
    r = provision(keyloom, tmp_path, users_member.host_port)
    assert r.status == 2
    assert r.stdout == b"insert key  /svc/name\n"
    assert report(r) == ["panic: etcdserver: authentication failed, invalid user ID or password\n"]
    assert retry_errors(r) == ["etcdserver: authentication failed, invalid user ID or password"]
    assert contents(users_member) == {}
    assert_no_secret(r)

    r, exported = export(keyloom, tmp_path, users_member.host_port)
    assert (r.status, r.stdout) == (2, b"")
    assert report(r) == ["panic: etcdserver: authentication failed, invalid user ID or password\n"]
    assert exported == b"old content\n"
    assert_no_secret(r)


def test_user_without_password_is_refused_before_anything_is_read(keyloom, tmp_path, monkeypatch, users_member):
    monkeypatch.setenv("ETCDCTL_USER", "alice")
    r = keyloom("-etcd", users_member.host_port, "-file", str(tmp_path / "missing.yml"))
    assert (r.status, r.stdout) == (2, b"")
    assert r.err == "panic: ETCDCTL_USER names no password: write it as name:password or set ETCDCTL_PASSWORD\n"


def test_an_empty_password_is_sent_as_such(keyloom, tmp_path, monkeypatch, fake_etcd):
    # "name:" names the empty password, as with etcdctl (the request leaves the empty field out).
    from fake_etcd import authenticate_response, bytes_field
    server = fake_etcd(authenticate=[authenticate_response(b"token")], put=[b""])
    monkeypatch.setenv("ETCDCTL_USER", "alice:")
    r = provision(keyloom, tmp_path, server.endpoint)
    assert (r.status, r.stderr) == (0, b""), r.err
    assert server.requests["Authenticate"] == [bytes_field(1, b"alice")]


def test_a_password_alone_is_not_used(keyloom, tmp_path, monkeypatch, users_member):
    monkeypatch.setenv("ETCDCTL_PASSWORD", ALICE_PASSWORD)
    r = provision(keyloom, tmp_path, users_member.host_port)
    assert r.status == 2
    assert report(r) == ["panic: etcdserver: user name is empty\n"]
    assert_no_secret(r)


# ---------------------------------------------------------------- certificates and users together

def test_client_certificate_alone_logs_in_as_its_common_name(keyloom, tmp_path, monkeypatch, pki, cert_users_member):
    use_certificate(monkeypatch, pki, pki.client("alice"))
    ctl(cert_users_member, "del", "--prefix", "/")
    target = f"https://127.0.0.1:{cert_users_member.port}"
    r = provision(keyloom, tmp_path, target)
    assert (r.status, r.stderr) == (0, b""), r.err
    r = provision(keyloom, tmp_path, target, text="other: 1\n")
    assert r.status == 2
    assert report(r) == ["panic: etcdserver: permission denied\n"]
    assert contents(cert_users_member) == BOOT_KEYS


@pytest.mark.parametrize("form", ["https://127.0.0.1:{port}", "unixs://{sock}"])
def test_user_token_wins_over_the_certificates_name(keyloom, tmp_path, monkeypatch, pki, cert_users_member, form):
    use_certificate(monkeypatch, pki, pki.client("alice"))
    monkeypatch.setenv("ETCDCTL_USER", "root:" + ROOT_PASSWORD)
    ctl(cert_users_member, "del", "--prefix", "/")
    target = form.format(port=cert_users_member.port, sock=cert_users_member.unixs_socket)
    r = provision(keyloom, tmp_path, target, text="other: 1\n")
    assert (r.status, r.stderr) == (0, b""), r.err
    assert contents(cert_users_member) == {b"/other": b"1"}
    r, exported = export(keyloom, tmp_path, target, prefix="/other")
    assert (r.status, r.stderr) == (0, b""), r.err
    assert exported == b'other: "1"\n'
    assert_no_secret(r)


# ---------------------------------------------------------------- expiring tokens

def test_provisioning_outlives_its_tokens(keyloom, tmp_path, monkeypatch, jwt_member):
    monkeypatch.setenv("ETCDCTL_USER", "alice:" + ALICE_PASSWORD)
    ctl(jwt_member, "del", "--prefix", "/")
    count = 6000
    text = "svc:\n" + "".join(f"  k{i}: v{i}\n" for i in range(count))
    r = provision(keyloom, tmp_path, jwt_member.host_port, text=text, timeout="10s")
    assert r.status == 0, r.err
    assert r.seconds > 2, "the run ended before its first token expired: the test needs more keys"
    assert r.stderr == b"", "a token renewed without trouble is no failed attempt"
    assert contents(jwt_member) == {f"/svc/k{i}".encode(): f"v{i}".encode() for i in range(count)}
    assert_no_secret(r)


def test_users_changed_during_a_run(keyloom, tmp_path, monkeypatch, jwt_member):
    # A change of users makes the store refuse every token issued before it ("revision of auth store
    # is old"): the run logs in again and goes on.
    monkeypatch.setenv("ETCDCTL_USER", "alice:" + ALICE_PASSWORD)
    ctl(jwt_member, "del", "--prefix", "/")
    count = 3000
    boot = tmp_path / "boot.yml"
    boot.write_text("svc:\n" + "".join(f"  k{i}: v{i}\n" for i in range(count)))
    run = subprocess.Popen([BIN, "-etcd", jwt_member.host_port, "-file", str(boot), "-timeout", "10s"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        ctl(jwt_member, "user", "add", "someone:Some-Secret-1")
        stdout, stderr = run.communicate(timeout=120)
    finally:
        run.kill()
        ctl(jwt_member, "user", "delete", "someone")
    assert (run.returncode, stderr) == (0, b""), stderr[-2000:]
    assert stdout.count(b"\n") == count
    assert contents(jwt_member) == {f"/svc/k{i}".encode(): f"v{i}".encode() for i in range(count)}


def test_user_against_a_store_without_authentication(keyloom, tmp_path, monkeypatch, endpoint, clean_store):
    # As etcd's own client: the store says authentication is not enabled, and the run goes on without.
    monkeypatch.setenv("ETCDCTL_USER", "deployer:" + ROOT_PASSWORD)
    r = provision(keyloom, tmp_path, endpoint)
    assert (r.status, r.stderr) == (0, b""), r.err
    assert store_contents(clean_store) == {"/svc/name": "billing api", "/svc/port": "8080"}
    r, exported = export(keyloom, tmp_path, endpoint)
    assert (r.status, r.stderr) == (0, b""), r.err
    assert exported == EXPORTED
