#pragma once
// The mimicking TLS client in the shape the HTTP clients take: a connection that knows the
// application protocol it agreed on.

#include "base/time.hpp"
#include "platform/http/tls_client.hpp"
#include "platform/tls/conn.hpp"

namespace platform::tls {

// Runs the handshake on tcp with the ClientHello of id; on failure tcp is closed. The
// deadline bounds the handshake only.
base::Result<http::TlsConnPtr> mimicClient(net::ConnPtr tcp, const ClientHelloID& id, Config cfg,
                                           base::Deadline deadline = base::kNoDeadline);

}  // namespace platform::tls
