#include "wendle/client/lib/encapsulation_conn.hpp"

#include <algorithm>
#include <cstring>

#include "base/thread.hpp"
#include "wendle/client/lib/peers.hpp"
#include "wendle/client/lib/webrtc_peer.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client::lib {

namespace enc = common::encapsulation;

namespace {
constexpr std::size_t kWriteBuffer = 4096;
base::Error notImplemented() { return base::Error("not implemented"); }
}  // namespace

base::Status encapsulationPacketConn::BufWriter::write(base::ByteSpan b) {
  // Held bytes leave before anything that would overflow the buffer, which keeps the stream in
  // order: with 4000 bytes held, a 200-byte write first flushes the 4000 and then buffers the 200.
  if (buf.size() + b.size() > kWriteBuffer) TRY(flush());
  if (b.size() >= kWriteBuffer) return peer->write(b);
  buf.insert(buf.end(), b.begin(), b.end());
  return {};
}

base::Status encapsulationPacketConn::BufWriter::flush() {
  if (buf.empty()) return {};
  auto st = peer->write(buf);
  // Cleared even when the write failed, so a later flush does not send the same bytes again.
  buf.clear();
  return st;
}

// reader_ and bw_ are built from peer_, so peer_ must stay declared before them in the class;
// members initialize in declaration order.
encapsulationPacketConn::encapsulationPacketConn(platform::net::ConnPtr peer)
    : peer_(std::move(peer)), reader_(*peer_, 4096), bw_{peer_.get(), {}} {
  bw_.buf.reserve(kWriteBuffer);
}

bool encapsulationPacketConn::handTo(std::function<void(base::ByteSpan)> onPacket,
                                     std::function<void()> onEnd) {
  auto peer = std::dynamic_pointer_cast<WebRTCPeer>(peer_);
  if (!peer) return false;
  auto records = std::make_shared<enc::RecordSplitter>(common::turbotunnel::kMaxPacketSize);
  auto broken = std::make_shared<bool>(false);
  std::weak_ptr<WebRTCPeer> weak = peer;
  return peer->handTo(
      [records, broken, weak, onPacket = std::move(onPacket)](base::ByteSpan b) {
        if (*broken) return;
        if (records->feed(b, onPacket)) return;
        *broken = true;
        log::print("encapsulation: malformed record from the proxy -- closing it.");
        // Called with the peer's delivery held: its close must come from elsewhere (without
        // a thread, the no-progress watch drops the peer).
        if (auto p = weak.lock()) (void)base::spawnDetached([p] { (void)p->close(); });
      },
      std::move(onEnd));
}

base::Result<std::size_t> encapsulationPacketConn::readFrom(base::MutByteSpan buf,
                                                            platform::net::Addr* from) {
  if (from) *from = dummyAddr;
  // Held for the whole record, since two readers sharing reader_ could otherwise each take part of
  // one record.
  std::lock_guard lk(readMu_);
  auto d = enc::ReadData(reader_);
  if (!d) return base::fail(d.error());
  std::size_t n = std::min(buf.size(), d->size());
  if (n) std::memcpy(buf.data(), d->data(), n);
  return n;
}

base::Result<std::size_t> encapsulationPacketConn::writeTo(base::ByteSpan pkt,
                                                           const platform::net::Addr&) {
  std::lock_guard lk(writeMu_);
  if (auto n = enc::WriteData(bw_, pkt); !n) {
    // Drops what is left of the failed record; otherwise it would go out ahead of the next packet
    // and corrupt the framing.
    bw_.buf.clear();
    return base::fail(n.error());
  }
  TRY(bw_.flush());
  return pkt.size();
}

base::Status encapsulationPacketConn::close() { return peer_->close(); }
base::Status encapsulationPacketConn::setReadDeadline(base::Deadline) {
  return base::fail(notImplemented());
}
base::Status encapsulationPacketConn::setWriteDeadline(base::Deadline) {
  return base::fail(notImplemented());
}
base::Status encapsulationPacketConn::setDeadline(base::Deadline) {
  return base::fail(notImplemented());
}

base::Result<platform::net::PacketConnPtr> dialWendle(WendleCollector& pool,
                                                      const common::turbotunnel::ClientID& id,
                                                      WendlePtr* assigned) {
  log::print("redialing on same connection");
  WendlePtr peer = pool.Pop();
  if (!peer) return base::fail("handler: Received invalid Wendle");
  log::print("---- Handler: wendle assigned ----");
  auto fail = [&](base::Error e) -> base::Result<platform::net::PacketConnPtr> {
    (void)peer->close();
    return base::fail(std::move(e));
  };
  if (auto st = peer->write(common::turbotunnel::Token); !st) return fail(st.error());
  if (auto st = peer->write(id.bytes); !st) return fail(st.error());
  if (assigned) *assigned = peer;
  return std::make_shared<encapsulationPacketConn>(peer);
}

}  // namespace wendle::client::lib
