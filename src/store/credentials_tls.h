#pragma once

#include <chrono>
#include <string>

#include "credentials.h"

// How a server answered a TLS handshake.
enum class TlsAnswer {
  Tls,      // with TLS messages: it speaks TLS
  NotTls,   // with something else, or by closing the connection
  Silence,  // not at all in the time given
};

// What a TLS handshake made as the store client makes it showed.
struct TlsCheck {
  TlsAnswer answer = TlsAnswer::Silence;
  std::string problem;  // why the store client's TLS connection fails; "" when no reason was seen
};

// Makes a TLS handshake over the connected socket `fd` with `credentials`, as the store client
// makes it with a server that should be `host`: the trust of ETCDCTL_CACERT (else of
// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH or the system's trust store), the name check, the client
// certificate, TLS 1.2 or later and HTTP/2. It then reads briefly, as a server that refuses the
// client certificate may say so only after the handshake. With skipVerify the server's certificate
// is not checked. Gives up at `deadline`; `fd` stays open.
TlsCheck checkTls(int fd, const std::string& host, const Credentials& credentials,
                  std::chrono::steady_clock::time_point deadline);
