#pragma once
// One peer as the session's datagram connection: the token and client id open the peer's
// channel, then every datagram travels as one encapsulation record in one message.

#include <memory>
#include <mutex>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/net/conn.hpp"
#include "wendle/common/encapsulation/encapsulation.hpp"
#include "wendle/common/turbotunnel/clientid.hpp"
#include "wendle/common/turbotunnel/redialconn.hpp"

namespace wendle::client::lib {

class WendleCollector;
class Wendle;

// Where an address is required but none exists.
inline const platform::net::Addr dummyAddr{"dummy", "dummy"};

class encapsulationPacketConn final : public common::turbotunnel::HandingPacketConn {
 public:
  explicit encapsulationPacketConn(platform::net::ConnPtr peer);

  // Over a peer that hands over what it receives: each data record's body, cut to the
  // packet size, goes to onPacket. A malformed record closes the peer.
  bool handTo(std::function<void(base::ByteSpan)> onPacket, std::function<void()> onEnd) override;

  // The next data record's body, cut to buf (the rest is lost); padding is skipped.
  base::Result<std::size_t> readFrom(base::MutByteSpan buf, platform::net::Addr* from) override;
  // One record, prefix and body, leaves in one write of the peer: one message.
  base::Result<std::size_t> writeTo(base::ByteSpan pkt, const platform::net::Addr& to) override;
  // Closes the peer.
  base::Status close() override;
  platform::net::Addr localAddr() const override { return dummyAddr; }
  platform::net::Addr remoteAddr() const { return dummyAddr; }
  // There are no deadlines: "not implemented".
  base::Status setReadDeadline(base::Deadline) override;
  base::Status setWriteDeadline(base::Deadline) override;
  base::Status setDeadline(base::Deadline) override;

 private:
  // A 4096-byte buffered writer over the peer, as the record writer sees it.
  struct BufWriter {
    platform::net::Conn* peer;
    base::Bytes buf;
    base::Status write(base::ByteSpan b);
    base::Status flush();
  };

  platform::net::ConnPtr peer_;
  std::mutex readMu_, writeMu_;
  common::encapsulation::BufferedReader<platform::net::Conn> reader_;
  BufWriter bw_;
};

// The dial operation of the session's redialling packet connection: the next peer of the
// pool, opened with Token and the client id as two messages. Fails with "handler: Received
// invalid Wendle" once the pool has melted. assigned, when given, receives the peer.
base::Result<platform::net::PacketConnPtr> dialWendle(WendleCollector& pool,
                                                      const common::turbotunnel::ClientID& id,
                                                      std::shared_ptr<Wendle>* assigned = nullptr);

}  // namespace wendle::client::lib
