#pragma once
// The session of one transport connection: a redialling packet connection over the pool's
// peers, a KCP session over it, the multiplexer over that and one stream on top. Peers come
// and go underneath; the stream does not notice.

#include <atomic>
#include <memory>

#include "base/error.hpp"
#include "platform/exec/conn.hpp"
#include "platform/kcp/conn.hpp"
#include "platform/mux/mux.hpp"
#include "platform/net/conn.hpp"
#include "wendle/client/lib/peers.hpp"
#include "wendle/common/turbotunnel/redialconn.hpp"

namespace wendle::client::lib {

// The client's multiplexer settings (version 2, 10 s keep-alive, 600 s time-out, 32768-byte
// frames, 4 MiB session buffer, 1 MiB stream window).
platform::mux::Config muxConfig();

struct SessionOptions {
  // A peer under which, for this long, data waits and nothing is acknowledged, or received
  // data waits behind a missing segment, is dropped and the next one taken, as for a silent
  // one. After a few round trips of that (at least a second) it is suspect already: a
  // replacement is collected, beyond the capacity if need be, and taken once it is there.
  base::Duration noProgress = std::chrono::seconds(10);
  // How long a close waits for the far end to acknowledge what was written while nothing is
  // acknowledged at all, before it tears the session down anyway.
  base::Duration closeLinger = std::chrono::seconds(30);
};

// The peer the session runs over now, and the watch that drops it when it is useless.
struct PeerInUse;

struct Session {
  std::shared_ptr<common::turbotunnel::RedialPacketConn> pconn;
  std::shared_ptr<platform::kcp::KcpConn> kcp;
  platform::mux::SessionPtr sess;
  std::shared_ptr<PeerInUse> inUse;
};

// A fresh client id, a redialling packet connection that takes its peers from wendles, the
// KCP session (conversation number at random) and the multiplexer session over it.
base::Result<Session> newSession(std::shared_ptr<WendleCollector> wendles,
                                 const SessionOptions& opts = {});
// Stops the session's watch; its own parts are closed by their owners.
void stopWatch(Session& s);

// Collects a peer now, then every 10 seconds and whenever the peer in use has ended, until
// the pool melts; on loop's timers.
void startConnectLoop(std::shared_ptr<WendleCollector> wendles, platform::exec::Loop& loop);

// One transport connection as a connection of an executor loop: the stream of its session,
// over the session's parts and its pool, which it ends on close.
class WendleStream final : public platform::exec::AsyncConn,
                           public std::enable_shared_from_this<WendleStream> {
 public:
  WendleStream(platform::mux::StreamPtr stream, Session s, std::shared_ptr<Peers> wendles,
               platform::exec::Loop& loop,
               base::Duration closeLinger = SessionOptions{}.closeLinger);
  // Without a close, the parts are torn down without waiting for delivery.
  ~WendleStream() override;

  platform::exec::Loop& loop() override { return loop_; }
  platform::exec::Task<base::Result<std::size_t>> read(base::MutByteSpan b) override {
    return stream_->read(b);
  }
  base::Result<std::size_t> tryRead(base::MutByteSpan b) override { return stream_->tryRead(b); }
  platform::exec::Task<base::Status> readable() override { return stream_->readable(); }
  platform::exec::Task<base::Status> write(base::ByteSpan b) override;
  // The multiplexer cannot carry a half-close (a far end that got the stream's end may no
  // longer write), so nothing is sent: later writes fail, what was written still goes, and
  // the stream stays open for reading until the far end ends it or close() is called.
  base::Status closeWrite() override;
  // From any thread, without waiting: starts the close that closeAndDeliver describes.
  base::Status close() override;
  // Closes the stream and waits, within the linger, until the far end has acknowledged what
  // was written and the stream's end; then ends the pool, closes the packet connection and
  // the session, in that order. Resumes once all that is done, whoever started it.
  platform::exec::Task<base::Status> closeAndDeliver();
  platform::net::Addr localAddr() const override { return stream_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return stream_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return stream_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return stream_->setWriteDeadline(d); }
  std::uint32_t streamId() const { return id_; }

 private:
  static platform::exec::Task<void> closing(std::shared_ptr<WendleStream> self);
  void tearDown();

  platform::exec::AsyncConnPtr stream_;
  const std::uint32_t id_;
  Session s_;
  std::shared_ptr<Peers> wendles_;
  platform::exec::Loop& loop_;
  const base::Duration linger_;
  bool writeClosed_ = false;                // on the loop
  std::atomic<bool> closeStarted_{false};
  std::atomic<bool> tornDown_{false};
  bool closedDone_ = false;  // on the loop, with the wake of a second closeAndDeliver
  asio::steady_timer closedWake_;
};

// The blocking face of a WendleStream, for tools and tests: its calls wait on the stream's
// loop, and close returns once the close has delivered and torn down.
class WendleConn final : public platform::net::Conn {
 public:
  explicit WendleConn(std::shared_ptr<WendleStream> c) : c_(std::move(c)) {}
  // On the executor's next loop.
  WendleConn(platform::mux::StreamPtr stream, Session s, std::shared_ptr<Peers> wendles,
             base::Duration closeLinger = SessionOptions{}.closeLinger);
  ~WendleConn() override { (void)close(); }

  base::Result<std::size_t> read(base::MutByteSpan b) override;
  base::Status write(base::ByteSpan b) override;
  base::Status close() override;
  base::Status closeWrite() override { return c_->closeWrite(); }
  platform::net::Addr localAddr() const override { return c_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return c_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return c_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return c_->setWriteDeadline(d); }
  std::uint32_t streamId() const { return c_->streamId(); }

 private:
  std::shared_ptr<WendleStream> c_;
};

// What Dial does once it has its pool: the traffic logger, the connect loop, the session and
// its one stream, whose face lives on loop. Returns as soon as the stream is open; no peer
// needs to be connected yet. On failure what was built is undone and the pool ended.
base::Result<std::shared_ptr<WendleStream>> dialWithPeersOn(std::shared_ptr<Peers> wendles,
                                                            platform::exec::Loop& loop,
                                                            const SessionOptions& opts = {});
// The same with the blocking face, on the executor's next loop.
base::Result<std::shared_ptr<WendleConn>> dialWithPeers(std::shared_ptr<Peers> wendles,
                                                        const SessionOptions& opts = {});

}  // namespace wendle::client::lib
