"""Throwaway etcd members with settings of their own (TLS, authentication, size limits) for the tests
that cannot use the shared test store, plus a small certificate authority made with openssl."""
import copy
import os
import shutil
import socket
import subprocess
import tempfile
import time

# Ports handed out in this process, so that two members started close together never share one.
_taken = set()


def free_port():
    """A TCP port on 127.0.0.1 that is free right now (never etcd's well-known ports)."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in (2379, 2380) and port not in _taken:
            _taken.add(port)
            return port


def short_tmpdir(prefix="kl-", base=None):
    """A fresh directory with a short path (unix socket paths are limited to about 100 bytes),
    readable by every user so that unprivileged processes can reach what is in it."""
    path = tempfile.mkdtemp(prefix=prefix, dir=base)
    os.chmod(path, 0o755)
    return path


def etcdctl(endpoint, *args, cacert=None, client=None, user=None, timeout=30, skip_verify=False):
    """Runs etcdctl (API v3) against one endpoint; returns the finished process. `client` is a
    (certificate, key) pair to present; `skip_verify` accepts any server certificate."""
    argv = ["etcdctl", "--endpoints", endpoint, "--command-timeout", "10s"]
    if cacert:
        argv += ["--cacert", cacert]
    if skip_verify:
        argv += ["--insecure-skip-tls-verify"]
    if client:
        argv += ["--cert", client[0], "--key", client[1]]
    if user:
        argv += ["--user", user]
    # etcdctl takes its settings from ETCDCTL_* variables too, and refuses a flag that one of them repeats:
    # only the arguments given here count.
    env = {name: value for name, value in os.environ.items() if not name.startswith("ETCDCTL_")}
    env["ETCDCTL_API"] = "3"
    return subprocess.run(argv + list(args), capture_output=True, env=env, timeout=timeout)


class Pki:
    """A certificate authority and a server certificate for 127.0.0.1 and localhost signed by it,
    plus a second, unrelated authority that signed nothing the server uses. client() makes client
    certificates."""

    def __init__(self, directory):
        self.dir = directory
        self.ca = self._authority("ca", "keyloom test CA")
        self.other_ca = self._authority("other-ca", "unrelated test CA")
        self.cert, self.key = self._server("server", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost")
        self.server_days = 2  # how long the server certificate is valid from now; negative: it has expired

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _openssl(self, *args):
        r = subprocess.run(["openssl"] + list(args), capture_output=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError(f"openssl {' '.join(args)} failed: {r.stderr.decode(errors='replace')}")

    def _authority(self, name, subject):
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", self._path(name + ".key"), "-out", self._path(name + ".pem"), "-days", "2",
                      "-subj", "/CN=" + subject, "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return self._path(name + ".pem")

    def _server(self, name, ca, alt_names, days=2):
        return self._leaf(name, ca, "127.0.0.1", alt_names + "\nextendedKeyUsage=serverAuth", days)

    def client(self, common_name, ca="ca", days=2):
        """A client certificate for `common_name` signed by authority `ca`: (certificate, key) paths.
        It is valid from now for `days`; a negative number makes one that has expired."""
        name = f"client-{common_name}-{ca}" + ("" if days == 2 else f"-{days}days")
        return self._leaf(name, ca, common_name, "extendedKeyUsage=clientAuth", days)

    def with_server(self, name, alt_names, days=2):
        """The same authorities with another server certificate, signed by the test authority for
        `alt_names` (e.g. "subjectAltName=DNS:other.example") and valid for `days` from now (a
        negative number makes one that has expired): members made with it present that one."""
        other = copy.copy(self)
        other.cert, other.key = self._server(name, "ca", alt_names, days)
        other.server_days = days
        return other

    def rsa_keys(self, name):
        """An RSA key pair in PEM files, as etcd's JWT tokens are signed with: (public, private) paths."""
        private, public = self._path(name + ".key"), self._path(name + ".pub")
        self._openssl("genrsa", "-out", private, "2048")
        self._openssl("rsa", "-in", private, "-pubout", "-out", public)
        return public, private

    def _leaf(self, name, ca, common_name, extensions, days=2):
        ext = self._path(name + ".ext")
        with open(ext, "w") as f:
            f.write(extensions + "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n")
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", self._path(name + ".key"), "-out", self._path(name + ".csr"),
                      "-subj", "/CN=" + common_name)
        self._openssl("x509", "-req", "-in", self._path(name + ".csr"), "-CA", self._path(ca + ".pem"),
                      "-CAkey", self._path(ca + ".key"), "-CAcreateserial", "-out", self._path(name + ".pem"),
                      "-days", str(days), "-extfile", ext)
        return self._path(name + ".pem"), self._path(name + ".key")


class Member:
    """One single-member etcd cluster on free loopback ports, in a directory of its own.

    With `pki` the client port serves TLS only (https), and a unix socket named unixs_socket
    serves TLS too; `flags` are passed on to etcd as they are (e.g. --max-request-bytes=...).
    `admin` is the client certificate that ctl() presents, for members that require one.
    `data_base` chooses where the data directory lives (e.g. a tmpfs for large stores)."""

    def __init__(self, pki=None, flags=(), data_base=None, extra_listen=(), admin=None):
        self.pki = pki
        self.admin = admin  # the client certificate (certificate, key) that ctl() presents
        self.dir = short_tmpdir()
        self.data_dir = short_tmpdir(base=data_base) if data_base else os.path.join(self.dir, "data")
        self.proc = None
        self.log_path = os.path.join(self.dir, "etcd.log")
        last_log = ""
        for _ in range(3):  # a port taken by someone else in the meantime is retried with new ones
            self.port, peer = free_port(), free_port()
            scheme = "https" if pki else "http"
            self.endpoint = f"{scheme}://127.0.0.1:{self.port}"
            self.unixs_socket = os.path.join(self.dir, f"localhost:{self.port}") if pki else None
            listen = [self.endpoint] + [u.format(port=self.port) for u in extra_listen]
            if pki:
                listen.append(f"unixs://localhost:{self.port}")  # created in the member's directory
            argv = ["etcd", "--name", "m", "--data-dir", self.data_dir,
                    "--listen-client-urls", ",".join(listen), "--advertise-client-urls", self.endpoint,
                    "--listen-peer-urls", f"http://127.0.0.1:{peer}",
                    "--initial-advertise-peer-urls", f"http://127.0.0.1:{peer}",
                    "--initial-cluster", f"m=http://127.0.0.1:{peer}",
                    "--logger", "zap", "--log-outputs", "stderr", "--log-level", "warn"]
            if pki:
                argv += ["--cert-file", pki.cert, "--key-file", pki.key]
            with open(self.log_path, "wb") as log:
                self.proc = subprocess.Popen(argv + list(flags), cwd=self.dir, stdout=log, stderr=log,
                                             stdin=subprocess.DEVNULL)
            if self._wait_healthy():
                return
            self._terminate()
            with open(self.log_path, errors="replace") as f:
                last_log = f.read()
            shutil.rmtree(self.data_dir, ignore_errors=True)
            if "address already in use" not in last_log:
                break
        self.stop()
        raise RuntimeError("etcd did not start; its log:\n" + last_log)

    def _wait_healthy(self, limit=60):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return False
            if self.ctl("endpoint", "health", timeout=15).returncode == 0:
                return True
            time.sleep(0.2)
        return False

    @property
    def host_port(self):
        return f"127.0.0.1:{self.port}"

    def ctl(self, *args, user=None, timeout=60):
        # A member whose certificate has expired is still asked, without checking the certificate.
        return etcdctl(self.endpoint, *args, cacert=self.pki.ca if self.pki else None, client=self.admin, user=user,
                       timeout=timeout, skip_verify=bool(self.pki) and self.pki.server_days < 0)

    def _terminate(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def stop(self):
        self._terminate()
        shutil.rmtree(self.data_dir, ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)
