#pragma once
// An HTTP/2 client (RFC 9113) on nghttp2 over any stream connection: one connection carries
// the requests as streams; flow control, GOAWAY and RST_STREAM handled. All I/O runs on the
// calling thread.

#include "platform/http/http.hpp"

namespace platform::http {

// dial(address) gives a connection that already speaks h2 (TLS with ALPN done). A connection
// that the server ends with GOAWAY is replaced by a fresh one for the next request.
RoundTripperPtr newHttp2Client(ConnDialer dial);

}  // namespace platform::http
