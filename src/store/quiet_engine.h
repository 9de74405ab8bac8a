#pragma once

// Sets gRPC up, before its first connection, for a run that idles for hours and should wake only
// when something is due: an event engine whose thread sleeps until the next timer set, and no
// backup polling of connections that a thread already waits on.
void quietGrpcForIdling();
