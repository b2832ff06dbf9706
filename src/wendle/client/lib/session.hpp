#pragma once
// The session of one transport connection: a redialling packet connection over the pool's
// peers, a KCP session over it, the multiplexer over that and one stream on top. Peers come
// and go underneath; the stream does not notice.

#include <memory>

#include "base/error.hpp"
#include "platform/mux/mux.hpp"
#include "platform/net/conn.hpp"
#include "wendle/client/lib/peers.hpp"
#include "wendle/common/turbotunnel/redialconn.hpp"

namespace wendle::client::lib {

// The client's multiplexer settings (version 2, 10 s keep-alive, 600 s time-out, 32768-byte
// frames, 4 MiB session buffer, 1 MiB stream window).
platform::mux::Config muxConfig();

struct Session {
  std::shared_ptr<common::turbotunnel::RedialPacketConn> pconn;
  platform::mux::SessionPtr sess;
};

// A fresh client id, a redialling packet connection that takes its peers from wendles, the
// KCP session (conversation number at random) and the multiplexer session over it.
base::Result<Session> newSession(std::shared_ptr<WendleCollector> wendles);

// Collects a peer now and then every 10 seconds, until the pool melts.
void connectLoop(std::shared_ptr<WendleCollector> wendles);

class WendleConn final : public platform::net::Conn {
 public:
  WendleConn(platform::mux::StreamPtr stream, platform::mux::SessionPtr sess,
             std::shared_ptr<common::turbotunnel::RedialPacketConn> pconn,
             std::shared_ptr<Peers> wendles);
  ~WendleConn() override { (void)close(); }

  base::Result<std::size_t> read(base::MutByteSpan b) override { return stream_->read(b); }
  base::Status write(base::ByteSpan b) override { return stream_->write(b); }
  // Closes the stream, ends the pool, closes the packet connection and the session, in that
  // order. Always succeeds.
  base::Status close() override;
  platform::net::Addr localAddr() const override { return stream_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return stream_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return stream_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return stream_->setWriteDeadline(d); }
  std::uint32_t streamId() const { return stream_->id(); }

 private:
  platform::mux::StreamPtr stream_;
  platform::mux::SessionPtr sess_;
  std::shared_ptr<common::turbotunnel::RedialPacketConn> pconn_;
  std::shared_ptr<Peers> wendles_;
  std::once_flag closed_;
};

// What Dial does once it has its pool: the traffic logger, the connect loop, the session and
// its one stream. Returns as soon as the stream is open; no peer needs to be connected yet.
// On failure what was built is undone and the pool ended.
base::Result<std::shared_ptr<WendleConn>> dialWithPeers(std::shared_ptr<Peers> wendles);

}  // namespace wendle::client::lib
