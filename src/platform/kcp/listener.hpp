#pragma once
// The server side of KCP over one datagram socket: datagrams are sorted by sender, and the
// first one from a new sender opens a session with that sender's conversation number.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/sync.hpp"
#include "platform/kcp/conn.hpp"

namespace platform::kcp {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Sessions beyond this many waiting to be accepted are not opened.
  static constexpr std::size_t kBacklog = 128;

  // Reads pc on a thread of its own until close(); opts apply to every session (its
  // remoteAddr is replaced by the sender's).
  static base::Result<std::shared_ptr<Listener>> listen(net::PacketConnPtr pc, Options opts = {});
  Listener(net::PacketConnPtr pc, Options opts);

  base::Result<std::shared_ptr<KcpConn>> accept();
  // Closes the socket; sessions already accepted stay with their owners (and stop hearing).
  base::Status close();
  net::Addr addr() const { return pc_->localAddr(); }

 private:
  void readLoop();
  // The session of a sender, opened by its first datagram; null when the backlog is full.
  std::shared_ptr<KcpConn> sessionFor(const net::Addr& from, base::ByteSpan first);

  net::PacketConnPtr pc_;
  Options opts_;
  base::Chan<std::shared_ptr<KcpConn>> accepts_{kBacklog};
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<KcpConn>> sessions_;
};

}  // namespace platform::kcp
