"""A stand-in for etcd: a gRPC server on a free loopback port that answers /etcdserverpb.KV/Put,
/etcdserverpb.KV/Range and /etcdserverpb.Auth/Authenticate from a script of answers per method and
records the requests it got. Messages stay raw bytes (no generated code): the helpers below encode the few
messages the tests need."""
import threading
from concurrent import futures

import grpc


class Abort:
    """An answer that ends the call with a status code and its description."""

    def __init__(self, code, details=""):
        self.code, self.details = code, details

    def __repr__(self):
        return f"Abort({self.code.name}, {self.details!r})"


class FakeEtcd:
    """Serves Put, Range and Authenticate from scripts: each call takes the next answer of its method's script (an
    Abort, or the reply's raw bytes) and the last answer is given again once the script runs out.
    A method without a script answers UNIMPLEMENTED. requests[method] lists the raw requests."""

    SERVICES = {"etcdserverpb.KV": ("Put", "Range"), "etcdserverpb.Auth": ("Authenticate",)}
    METHODS = ("Put", "Range", "Authenticate")

    def __init__(self, put=(), range=(), authenticate=()):
        self.scripts = {"Put": list(put), "Range": list(range), "Authenticate": list(authenticate)}
        self.requests = {name: [] for name in self.METHODS}
        self._lock = threading.Lock()
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=4),
                                   options=[("grpc.max_send_message_length", -1),
                                            ("grpc.max_receive_message_length", -1)])
        for service, methods in self.SERVICES.items():
            handlers = {name: grpc.unary_unary_rpc_method_handler(self._answer(name)) for name in methods}
            self._server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(service, handlers),))
        self.port = self._server.add_insecure_port("127.0.0.1:0")
        self.endpoint = f"127.0.0.1:{self.port}"
        self._server.start()

    def _answer(self, method):
        def answer(request, context):
            with self._lock:
                self.requests[method].append(request)
                script = self.scripts[method]
                reply = script.pop(0) if len(script) > 1 else (script[0] if script else None)
            if reply is None:
                context.abort(grpc.StatusCode.UNIMPLEMENTED, f"no answer scripted for {method}")
            if isinstance(reply, Abort):
                context.abort(reply.code, reply.details)
            return reply
        return answer

    def stop(self):
        self._server.stop(None)


def varint(n):
    """n as a protobuf varint."""
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def bytes_field(number, payload):
    """A length-delimited field."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def int_field(number, n):
    """A varint field."""
    return varint(number << 3) + varint(n)


def put_request(key, value):
    """A PutRequest as the client sends it: the key, then the value (proto3 leaves empty fields out)."""
    return (bytes_field(1, key) if key else b"") + (bytes_field(2, value) if value else b"")


def range_response(pairs, value_first=False, bare=False, revision=7, more=False):
    """A RangeResponse as etcd sends it for `pairs` (key and value bytes, in the store's order): a
    header, one KeyValue per pair with its revisions and version, and the count. With value_first
    each KeyValue's value field is written before its key field (the wire format allows any order);
    a bare response holds only the KeyValues' keys and values. With more, the response says that
    keys of the range were left out."""
    kvs = []
    for key, value in pairs:
        key_part = bytes_field(1, key)
        value_part = bytes_field(5, value) if value else b""
        numbers = b"" if bare else int_field(2, revision) + int_field(3, revision) + int_field(4, 1)
        kv = value_part + key_part + numbers if value_first else key_part + numbers + value_part
        kvs.append(bytes_field(2, kv))
    if bare:
        return b"".join(kvs)
    header = int_field(1, 14841639068965178418) + int_field(2, 10276657743932975437) + int_field(3, revision) + \
        int_field(4, 2)
    return bytes_field(1, header) + b"".join(kvs) + (int_field(3, 1) if more else b"") + \
        (int_field(4, len(pairs) + more) if pairs or more else b"")


def authenticate_response(token):
    """An AuthenticateResponse carrying `token` (field 2), without a header."""
    return bytes_field(2, token)
