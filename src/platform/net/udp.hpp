#pragma once
// UDP sockets as PacketConn, with deadlines.

#include <string_view>

#include "platform/net/addr.hpp"
#include "platform/net/conn.hpp"

namespace platform::net {

// Binds a UDP socket to addr (port 0: a free port). The unspecified IPv6 address takes both
// families. writeTo takes "IP:port" texts (Addr::text); no names are looked up.
base::Result<PacketConnPtr> listenUdp(const TcpAddr& addr);
// network is "udp", "udp4" or "udp6"; address is "IP:port" or ":port".
base::Result<PacketConnPtr> listenPacket(std::string_view network, std::string_view address);

}  // namespace platform::net
