#pragma once
// A bridge for the drovik transport, so that the client can be tested end to end: the server
// side of the UniformDH and ticket handshakes, packets in the server's direction, and new
// tickets and length-distribution seeds sent after every handshake. Its tickets are sealed
// under keys that live as long as the Bridge object, and each is accepted once.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/net/conn.hpp"
#include "zarn4/transports/drovik/handshake.hpp"
#include "zarn4/transports/drovik/packet.hpp"

namespace testbed::drovik {

namespace dk = zarn4::transports::drovik;

struct BridgeOptions {
  dk::SharedSecret kB{};
  bool issueTickets = true;
  bool sendSeed = true;
};

class Bridge {
 public:
  explicit Bridge(BridgeOptions opts);

  // The server handshake on an accepted connection, under a deadline of now + timeout. The
  // reply, a new ticket and a seed go out in one write. The caller closes conn on failure.
  base::Result<std::shared_ptr<dk::DkConn>> accept(platform::net::ConnPtr conn,
                                                   base::Duration timeout = dk::kHandshakeTimeout);

  std::uint64_t dhHandshakes() const { return dh_.load(); }
  std::uint64_t ticketHandshakes() const { return tickets_.load(); }

 private:
  std::array<std::uint8_t, dk::kTicketLength> sealTicket(const std::array<std::uint8_t, 32>& key);
  // The ticket's key, once; none for anything that is not a live ticket of this bridge.
  std::optional<std::array<std::uint8_t, 32>> openTicket(base::ByteSpan t);

  BridgeOptions opts_;
  std::array<std::uint8_t, 32> sealKey_{}, sealMacKey_{};
  std::mutex mu_;
  std::set<std::array<std::uint8_t, 16>> used_;  // ticket nonces already accepted
  std::atomic<std::uint64_t> dh_{0}, tickets_{0};
};

}  // namespace testbed::drovik
