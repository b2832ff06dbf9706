#pragma once
// NAT behaviour discovery (RFC 5780 section 4.3): the same Binding request to a STUN
// server's primary and alternate addresses; different mapped addresses mean a mapping that
// depends on the destination ("restricted"), equal ones an endpoint-independent mapping.

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "platform/net/addr.hpp"
#include "platform/net/conn.hpp"
#include "platform/stun/stun.hpp"

namespace wendle::common::nat {

inline constexpr base::Duration kRoundTripTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kReceiveBufferSize = 1024;

class StunServerConn {
 public:
  struct State;
  explicit StunServerConn(std::shared_ptr<State> s);
  ~StunServerConn();

  // Sends the message and waits for the next response that carries its transaction id;
  // others are passed over. "timed out waiting for response" after the time limit, "error
  // reading from messageChan" once the listener has stopped (a datagram that is not STUN
  // stops it).
  base::Result<platform::stun::Message> RoundTrip(const platform::stun::Message& msg,
                                                  const platform::net::TcpAddr& dst,
                                                  base::Duration timeout = kRoundTripTimeout);
  // Closes the socket and waits for the listener task to end.
  void Close();

  platform::net::TcpAddr PrimaryAddr;
  std::optional<platform::net::TcpAddr> OtherAddr;

 private:
  std::shared_ptr<State> s_;
};

// Resolves the server ("host:port") as an IPv4 address, opens an IPv4 UDP socket on any
// local address and starts the task that reads its datagrams.
base::Result<std::unique_ptr<StunServerConn>> connect(std::string_view addr);

// Whether the mapping towards the server's alternate address differs from the one towards
// its primary address. Errors (logged) leave the caller to try another server.
base::Result<bool> isRestrictedMapping(std::string_view addr,
                                       base::Duration timeout = kRoundTripTimeout);

}  // namespace wendle::common::nat
