#pragma once
// Two KCP sessions joined in memory, each fed on its own loop.

#include <memory>
#include <utility>

#include "platform/kcp/conn.hpp"

namespace platform::mux::loopkcp {

// Hands each datagram to the peer session on the peer's loop, as the thread that reads a
// real link would.
class LoopLink final : public net::PacketConn {
 public:
  explicit LoopLink(exec::Loop& peerLoop) : loop_(peerLoop) {}
  void connect(std::weak_ptr<kcp::KcpConn> peer) { peer_ = std::move(peer); }
  base::Result<std::size_t> readFrom(base::MutByteSpan, net::Addr*) override {
    return base::fail(base::Error("not read", base::ErrorKind::closed));
  }
  base::Result<std::size_t> writeTo(base::ByteSpan pkt, const net::Addr&) override {
    loop_.post([peer = peer_, data = base::Bytes(pkt.begin(), pkt.end())] {
      if (auto p = peer.lock()) (void)p->input(data);
    });
    return pkt.size();
  }
  base::Status close() override { return {}; }
  net::Addr localAddr() const override { return {"loop", "loop"}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }

 private:
  exec::Loop& loop_;
  std::weak_ptr<kcp::KcpConn> peer_;
};

inline std::pair<std::shared_ptr<kcp::KcpConn>, std::shared_ptr<kcp::KcpConn>> kcpPair(
    exec::Loop& la, exec::Loop& lb) {
  kcp::Options oa, ob;
  oa.loop = &la;
  ob.loop = &lb;
  auto linkA = std::make_shared<LoopLink>(lb), linkB = std::make_shared<LoopLink>(la);
  auto ka = kcp::KcpConn::fed(linkA, 5, oa), kb = kcp::KcpConn::fed(linkB, 5, ob);
  linkA->connect(kb);
  linkB->connect(ka);
  return {ka, kb};
}

}  // namespace platform::mux::loopkcp
