"""A pass-through gRPC proxy in front of a real etcd, for tests that must act between two requests of
one run: every call is forwarded unchanged (messages as raw bytes, metadata such as the token
included), and hooks may run synchronously before a call is forwarded and after its answer came back,
before the proxy passes it on (or, having aborted the call, never does).
The streams of watches and lease keep-alives are forwarded message by message."""
import threading
from concurrent import futures

import grpc

# etcd's methods that stream both ways; every other method is unary.
STREAMING = {"/etcdserverpb.Watch/Watch", "/etcdserverpb.Lease/LeaseKeepAlive"}


class EtcdProxy:
    """Listens on a free loopback port and forwards every call to `target`. before(method, number)
    is called before each call is forwarded, with the full method name and how many calls of that
    method came before; after(method, number, context) is called once the store answered, and may
    sleep past the caller's deadline or context.abort() to lose the answer, or return bytes that
    are passed on instead of the answer; `calls` lists the
    method names in order. After go_away() nothing more is forwarded. `streamed` counts the answers
    of each streaming method that came from the store; those of a method in `muted` are dropped
    instead of passed on. cut() ends every stream and refuses every call until restore()."""

    def __init__(self, target, before=None, after=None):
        self.before = before
        self.after = after
        self.calls = []
        self.gone = False
        self.streamed = {}
        self.muted = set()
        self.cut_off = False
        self._live = set()  # the store's side of each stream under way
        self._channel = grpc.insecure_channel(target)
        # A stream holds a worker for its whole life: room for a run's keep-alive and watches.
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=32),
                                   options=[("grpc.max_send_message_length", -1),
                                            ("grpc.max_receive_message_length", -1)])
        self._server.add_generic_rpc_handlers((_Forward(self),))
        self.port = self._server.add_insecure_port("127.0.0.1:0")
        self.endpoint = f"127.0.0.1:{self.port}"
        self._server.start()

    def forward(self, method, request, context):
        number = self.calls.count(method)
        self.calls.append(method)
        if self.before:
            self.before(method, number)
        if self.gone or self.cut_off:
            context.abort(grpc.StatusCode.UNAVAILABLE, "the store went away")
        call = self._channel.unary_unary(method)
        metadata = [(k, v) for k, v in context.invocation_metadata() if not k.startswith(":")]
        try:
            response = call(request, metadata=metadata, timeout=context.time_remaining())
        except grpc.RpcError as e:
            context.abort(e.code(), e.details())
        if self.after:
            instead = self.after(method, number, context)
            if isinstance(instead, bytes):
                return instead
        return response

    def go_away(self):
        """Acts as a store that went away: stops listening and ends its connections; the call under
        way (when called from the hook) is not forwarded."""
        self.gone = True
        threading.Thread(target=self._server.stop, args=(None,)).start()

    def forward_stream(self, method, requests, context):
        number = self.calls.count(method)
        self.calls.append(method)
        if self.before:
            self.before(method, number)
        if self.cut_off:
            context.abort(grpc.StatusCode.UNAVAILABLE, "the connection is cut")
        call = self._channel.stream_stream(method)
        metadata = [(k, v) for k, v in context.invocation_metadata() if not k.startswith(":")]
        responses = call(requests, metadata=metadata)
        context.add_callback(responses.cancel)
        self._live.add(responses)
        try:
            for response in responses:
                self.streamed[method] = self.streamed.get(method, 0) + 1
                if method not in self.muted:
                    yield response
        except grpc.RpcError as e:
            if e.code() != grpc.StatusCode.CANCELLED:
                context.abort(e.code(), e.details())
        finally:
            self._live.discard(responses)
        if self.cut_off:
            context.abort(grpc.StatusCode.UNAVAILABLE, "the connection is cut")

    def cut(self):
        """Acts as a connection that broke: ends every stream under way and refuses calls until restore()."""
        self.cut_off = True
        for responses in list(self._live):
            responses.cancel()

    def restore(self):
        """Forwards calls again after cut()."""
        self.cut_off = False

    def stop(self):
        self._server.stop(None)
        self._channel.close()


class _Forward(grpc.GenericRpcHandler):
    def __init__(self, proxy):
        self._proxy = proxy

    def service(self, details):
        method = details.method
        if method in STREAMING:
            return grpc.stream_stream_rpc_method_handler(
                lambda requests, context: self._proxy.forward_stream(method, requests, context))
        return grpc.unary_unary_rpc_method_handler(lambda request, context: self._proxy.forward(method, request, context))
