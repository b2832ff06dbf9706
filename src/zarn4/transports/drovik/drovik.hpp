#pragma once
// drovik, client side: the transport, its client factory and the `password` argument.

#include <memory>

#include "zarn4/common/uniformdh/uniformdh.hpp"
#include "zarn4/transports/base/base.hpp"
#include "zarn4/transports/drovik/handshake.hpp"

namespace zarn4::transports::drovik {

inline constexpr const char* kTransportName = "drovik";

// The parsed per-connection arguments.
struct ClientArgs {
  SharedSecret kB{};
  common::uniformdh::PrivateKey sessionKey;
};

TransportPtr newTransport();

// The base32 `password` argument: 20 bytes.
base::Result<SharedSecret> parsePassword(const pt::Args& args);

// Handshake on an already dialled connection; the caller closes inner on failure.
base::Result<std::shared_ptr<DkConn>> newClientConn(platform::net::ConnPtr inner,
                                                    const ClientArgs& args,
                                                    std::shared_ptr<TicketStore> store,
                                                    base::Duration timeout = kHandshakeTimeout);

}  // namespace zarn4::transports::drovik
