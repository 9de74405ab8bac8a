"""A loopback TCP relay in front of an etcd endpoint, for tests of members that stop answering: it
relays every connection's bytes both ways until it is frozen (nothing goes either way any more,
the connections stay open: a stopped process or a dead link) or muted (the client's bytes still
reach the store, the store's never come back: a member that takes requests and never answers).
Bytes held while frozen go on after resume()."""
import socket
import threading


class TcpProxy:
    """Listens on a free loopback port (`endpoint`) and relays each connection to `target`."""

    def __init__(self, target):
        host, port = target.rsplit(":", 1)
        self.target = (host, int(port))
        self.state = "relaying"  # or "frozen", "muted"
        self.answered = 0  # connections on which the store's bytes reached the client
        self._changed = threading.Condition()
        self._sockets = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.endpoint = "127.0.0.1:%d" % self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def freeze(self):
        self._set("frozen")

    def mute(self):
        self._set("muted")

    def resume(self):
        self._set("relaying")

    def _set(self, state):
        with self._changed:
            self.state = state
            self._changed.notify_all()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
                server = socket.create_connection(self.target)
            except OSError:
                return
            self._sockets += [client, server]
            threading.Thread(target=self._pipe, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, True), daemon=True).start()

    def _pipe(self, source, sink, answers):
        counted = False
        try:
            while data := source.recv(65536):
                with self._changed:
                    self._changed.wait_for(lambda: self.state != "frozen")
                    dropped = answers and self.state == "muted"
                if dropped:
                    continue
                sink.sendall(data)
                if answers and not counted:
                    counted = True
                    with self._changed:
                        self.answered += 1
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self._set("relaying")
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self._listener.close()
        for s in self._sockets:
            s.close()
