"""What keyloom-sync -watch sends on its store connection while idle, read off the wire: a relay
between the run and a real etcd parses the HTTP/2 frames the run sends. A watcher idles for hours,
so it announces a large fixed window and sends no bandwidth probes, only its keep-alive pings; a
one-shot run keeps gRPC's probing windows."""
import socket
import struct
import threading
import time

import pytest

from conftest import SYNC_BIN, run_keyloom
from watch_run import WatchRun

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS, PING = 4, 6
INITIAL_WINDOW_SIZE = 4
FIXED_WINDOW = 4 << 20  # what a watcher announces
# How long the watcher is left idle, and the keep-alive pings it may send meanwhile: one each 6 s at
# most, none while the lease's answers keep coming.
IDLE_S = 13
KEEPALIVE_PINGS = 3


class FrameRelay:
    """Listens on a free loopback port, relays each connection to `target` and records the HTTP/2
    frames the client sends, as (type, flags, payload), in `frames`."""

    def __init__(self, target):
        host, port = target.rsplit(":", 1)
        self.target = (host, int(port))
        self.frames = []
        self.lock = threading.Lock()
        self.sockets = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.endpoint = "127.0.0.1:%d" % self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target)
            self.sockets += [client, server]
            threading.Thread(target=self._client_side, args=(client, server), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client), daemon=True).start()

    def _pipe(self, source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            sink.close()

    def _client_side(self, client, server):
        """Relays the client's bytes and parses them into frames as they pass."""
        pending = b""
        preface_seen = False
        try:
            while data := client.recv(65536):
                server.sendall(data)
                pending += data
                if not preface_seen:
                    if len(pending) < len(PREFACE):
                        continue
                    pending, preface_seen = pending[len(PREFACE):], True
                while len(pending) >= 9:
                    length = int.from_bytes(pending[:3], "big")
                    if len(pending) < 9 + length:
                        break
                    with self.lock:
                        self.frames.append((pending[3], pending[4], pending[9:9 + length]))
                    pending = pending[9 + length:]
        except OSError:
            pass
        finally:
            server.close()

    def window_settings(self):
        """Every INITIAL_WINDOW_SIZE the client announced in its SETTINGS frames."""
        with self.lock:
            frames = list(self.frames)
        values = []
        for kind, _, payload in frames:
            if kind == SETTINGS:
                for i in range(0, len(payload) - 5, 6):
                    ident, value = struct.unpack(">HI", payload[i:i + 6])
                    if ident == INITIAL_WINDOW_SIZE:
                        values.append(value)
        return values

    def pings(self):
        """How many pings (not answers to the store's pings) the client sent so far."""
        with self.lock:
            return sum(1 for kind, flags, _ in self.frames if kind == PING and not flags & 1)

    def close(self):
        self.listener.close()
        for s in self.sockets:
            s.close()


@pytest.fixture
def relay(endpoint):
    r = FrameRelay(endpoint)
    yield r
    r.close()


@pytest.fixture
def bootstrap(tmp_path, prefix):
    """A file of one key under the test's prefix, not yet in the store."""
    f = tmp_path / "app.yml"
    f.write_text(f"{prefix[1:]}:\n  app:\n    port: 8080\n")
    return f


def test_an_idle_watcher_sends_only_keepalive_pings_and_a_fixed_window(relay, bootstrap):
    run = WatchRun(SYNC_BIN, "-watch", "-etcd", relay.endpoint, "-file", str(bootstrap))
    try:
        run.wait_for("watching")
        before = relay.pings()
        time.sleep(IDLE_S)  # the lease is renewed four times, the member's progress asked for once
        assert relay.pings() - before <= KEEPALIVE_PINGS
        assert relay.window_settings() == [FIXED_WINDOW]
    finally:
        run.kill()


def test_a_one_shot_run_keeps_grpcs_windows(relay, bootstrap):
    result = run_keyloom("-dry-run", "-etcd", relay.endpoint, "-file", str(bootstrap), binary=SYNC_BIN)
    assert result.status == 1, result.err  # the plan has a change
    assert FIXED_WINDOW not in relay.window_settings()
