#pragma once
// drovik, client side: the transport, its client factory and the `password` argument.

#include <memory>
#include <optional>

#include "platform/exec/conn.hpp"
#include "zarn4/common/uniformdh/uniformdh.hpp"
#include "zarn4/transports/base/base.hpp"
#include "zarn4/transports/drovik/handshake.hpp"

namespace zarn4::transports::drovik {

inline constexpr const char* kTransportName = "drovik";

// The parsed per-connection arguments.
struct ClientArgs {
  SharedSecret kB{};
  // Made by the handshake that needs it when absent, off the loops for the one on them.
  std::optional<common::uniformdh::PrivateKey> sessionKey;
};

TransportPtr newTransport();

// The base32 `password` argument: 20 bytes.
base::Result<SharedSecret> parsePassword(const pt::Args& args);

// Handshake on an already dialled connection; the caller closes inner on failure.
base::Result<std::shared_ptr<DkConn>> newClientConn(platform::net::ConnPtr inner,
                                                    const ClientArgs& args,
                                                    std::shared_ptr<TicketStore> store,
                                                    base::Duration timeout = kHandshakeTimeout);

// The same on the executor's loops, over a connection of the caller's loop: the ticket store's
// file and the key computations are handled on the executor's workers. Closes conn on failure.
platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> clientHandshakeAsync(
    platform::exec::AsyncConnPtr conn, ClientArgs args, std::shared_ptr<TicketStore> store,
    base::Duration timeout = kHandshakeTimeout);

// The loops' packet connection past its handshake, keyed from masterKey; for tests.
platform::exec::AsyncConnPtr establishedAsync(platform::exec::AsyncConnPtr inner,
                                              std::shared_ptr<common::probdist::WeightedDist> lenDist,
                                              std::shared_ptr<TicketSink> tickets, base::ByteSpan masterKey);

}  // namespace zarn4::transports::drovik
