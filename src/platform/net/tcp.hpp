#pragma once
// TCP connections and listeners on non-blocking sockets with deadlines.

#include <string_view>

#include "platform/net/addr.hpp"
#include "platform/net/conn.hpp"

namespace platform::net {

// Connects to addr, giving up at the deadline (zero: the system's own limit).
base::Result<ConnPtr> dialTcp(const TcpAddr& addr, base::Deadline deadline = base::kNoDeadline);
// network is "tcp", "tcp4" or "tcp6"; address is "host:port", a name is looked up.
base::Result<ConnPtr> dial(std::string_view network, std::string_view address,
                           base::Deadline deadline = base::kNoDeadline);
base::Result<ListenerPtr> listenTcp(const TcpAddr& addr);
// network is "tcp", "tcp4" or "tcp6"; address is "IP:port" or ":port".
base::Result<ListenerPtr> listen(std::string_view network, std::string_view address);

// Resolves host (a name or an IP literal) to addresses, IPv4 first.
base::Result<std::vector<IpAddr>> lookupHost(std::string_view host);

// Wraps a connected stream socket; takes ownership of fd. remote: the peer's address as text
// when known (empty: asked of the socket).
ConnPtr adoptTcpSocket(int fd, std::string remote = {});

}  // namespace platform::net
