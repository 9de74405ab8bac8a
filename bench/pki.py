"""A throwaway certificate authority and a server certificate for 127.0.0.1 and localhost, made with
openssl, for the benchmark's TLS store."""
import os
import subprocess


def openssl(*args):
    """Runs openssl with the arguments; raises RuntimeError with its error output if it fails."""
    result = subprocess.run(["openssl", *[str(a) for a in args]], stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(str(a) for a in args)} failed:\n"
                           + result.stderr[-2000:].decode(errors="replace"))


def make_authority(directory, name, subject):
    """Makes a self-signed CA certificate (P-256) and its key in directory; returns the certificate's path."""
    key, cert = os.path.join(directory, f"{name}.key"), os.path.join(directory, f"{name}.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={subject}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert


def make_server_certificate(directory, name, ca_name):
    """Makes a server certificate for 127.0.0.1 and localhost signed by the CA ca_name in directory;
    returns the paths of the certificate and of its key."""
    key, csr, cert, ext = (os.path.join(directory, name + suffix) for suffix in (".key", ".csr", ".pem", ".ext"))
    ca_cert, ca_key = os.path.join(directory, ca_name + ".pem"), os.path.join(directory, ca_name + ".key")
    with open(ext, "w", encoding="ascii") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key


def make_pki(directory):
    """Makes a test CA and a server certificate signed by it in directory; returns the paths
    (CA certificate, server certificate, server key)."""
    ca = make_authority(directory, "ca", "keyloom bench CA")
    cert, key = make_server_certificate(directory, "server", "ca")
    return ca, cert, key
