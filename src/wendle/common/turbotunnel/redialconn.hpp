#pragma once
// A datagram connection that stays open while the connection under it is replaced: when one
// underlying connection fails, the next is dialled and packets carry on, losing at most those
// in flight (the session above retransmits). Writes go straight to the underlying
// connection, which must not block: a packet it refuses for want of room is dropped. Packets
// wait in a queue of 2048 only for the first or next underlying connection, and received ones
// for a blocking reader; a full queue drops. A thread dials, and reads an underlying
// connection that cannot hand its packets over.

#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "platform/net/conn.hpp"

namespace wendle::common::turbotunnel {

inline constexpr std::size_t kQueueSize = 2048;
// Packets read from an underlying connection are cut to this length.
inline constexpr std::size_t kMaxPacketSize = 1500;

// Obtains the next underlying connection. The event fires when the dial loop ends, for
// whatever the connection keeps that should end with it.
using DialContext =
    std::function<base::Result<platform::net::PacketConnPtr>(std::shared_ptr<base::Event> done)>;

// An underlying connection that can hand over what arrives instead of being read; the
// dial loop then keeps no thread while it lasts.
class HandingPacketConn : public platform::net::PacketConn {
 public:
  // False when this connection cannot (it is then read). Otherwise each packet goes to
  // onPacket, one at a time, and onEnd runs once when the connection ends (at once if it
  // has); either may run on any thread.
  virtual bool handTo(std::function<void(base::ByteSpan)> onPacket,
                      std::function<void()> onEnd) = 0;
};

class RedialPacketConn final : public platform::net::PacketConn {
 public:
  struct State;
  explicit RedialPacketConn(std::shared_ptr<State> s);
  ~RedialPacketConn() override;

  // Copies as much of the next packet as fits (the rest is lost); from is the remote address.
  base::Result<std::size_t> readFrom(base::MutByteSpan buf, platform::net::Addr* from) override;
  // Waits for one packet, then takes those already queued behind it.
  base::Result<std::size_t> readBatch(std::span<const base::MutByteSpan> bufs,
                                      std::span<std::size_t> lens,
                                      std::span<platform::net::Addr> froms) override;
  // Sends the packet on the current underlying connection (one that reports itself closed
  // is replaced), or queues a copy until there is one; a refused packet or a full queue
  // drops it. Either way reports the whole length. The address is ignored.
  base::Result<std::size_t> writeTo(base::ByteSpan p, const platform::net::Addr& to) override;
  // From now on each packet that arrives is handed to fn on the reading thread instead of
  // queued: a session that takes packets without blocking needs no thread or queue between.
  void setReceiver(std::function<void(base::ByteSpan)> fn);
  // Closes with no particular reason: later calls fail with "operation on closed connection".
  base::Status close() override;
  // The first call stores the reason and closes; later calls fail with a "close" error.
  base::Status closeWithError(std::optional<base::Error> reason);
  platform::net::Addr localAddr() const override;
  platform::net::Addr remoteAddr() const;
  // There are no deadlines: "not implemented".
  base::Status setReadDeadline(base::Deadline) override;
  base::Status setWriteDeadline(base::Deadline) override;
  base::Status setDeadline(base::Deadline) override;

 private:
  std::shared_ptr<State> s_;
};

// Starts the dial loop. A failing dial closes the connection with the dial's error.
std::shared_ptr<RedialPacketConn> NewRedialPacketConn(platform::net::Addr localAddr,
                                                      platform::net::Addr remoteAddr,
                                                      DialContext dialContext);

}  // namespace wendle::common::turbotunnel
