#pragma once

#include <memory>

namespace grpc_event_engine::experimental {
class EventEngine;
}

// Sets gRPC up, before its first connection, for a run that idles for hours and should wake only
// when something is due: an event engine whose thread sleeps until the next timer set, and no
// backup polling of connections that a thread already waits on.
void quietGrpcForIdling();

// The event engine quietGrpcForIdling hands gRPC: closures and timers on one thread of its own,
// which sleeps until the earliest timer and not at all while none is set.
std::unique_ptr<grpc_event_engine::experimental::EventEngine> makeQuietEngine();
