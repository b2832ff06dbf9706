/*
 * Stacks the layers of a connection: redialling packet connection, KCP, multiplexer, one stream. A
 * detached loop fills the peer pool while the packet connection draws peers from it through
 * dialWendle. The pool is shared by both, and melting it stops the loop and makes further dials
 * fail. Each failure path closes what was built so far.
 */
#include "wendle/client/lib/session.hpp"

#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/kcp/conn.hpp"
#include "wendle/client/lib/bytes_logger.hpp"
#include "wendle/client/lib/encapsulation_conn.hpp"
#include "wendle/common/log/log.hpp"
#include "wendle/common/turbotunnel/clientid.hpp"

namespace wendle::client::lib {

namespace tt = common::turbotunnel;
using namespace std::chrono_literals;

platform::mux::Config muxConfig() { return platform::mux::Config{}; }

base::Result<Session> newSession(std::shared_ptr<WendleCollector> wendles) {
  tt::ClientID id = tt::NewClientID();
  // The lambda copies the id and shares ownership of the pool, so each redial presents the same
  // client id and the pool outlives the packet connection's use of it.
  auto pconn = tt::NewRedialPacketConn(
      dummyAddr, dummyAddr,
      [wendles, id](std::shared_ptr<base::Event>) { return dialWendle(*wendles, id); });
  std::uint8_t c[4];
  platform::crypto::randomBytes(c);
  // Little-endian: bytes 01 02 03 04 give 0x04030201. The cast keeps the top byte's shift out of
  // the sign bit of int.
  std::uint32_t conv = c[0] | c[1] << 8 | c[2] << 16 | static_cast<std::uint32_t>(c[3]) << 24;
  platform::kcp::Options opts;
  opts.localAddr = dummyAddr;
  opts.remoteAddr = dummyAddr;
  auto kcp = platform::kcp::KcpConn::dial(pconn, conv, opts);
  if (!kcp) {
    (void)pconn->close();
    return base::fail(kcp.error());
  }
  auto sess = platform::mux::Session::client(*kcp, muxConfig());
  if (!sess) {
    (void)(*kcp)->close();
    (void)pconn->close();
    return base::fail(sess.error());
  }
  return Session{pconn, *sess};
}

void connectLoop(std::shared_ptr<WendleCollector> wendles) {
  for (;;) {
    // Taken before Collect, so collecting counts toward the 10 seconds: a 4-second catch leaves a
    // 6-second wait, a 12-second one is followed by the next attempt at once.
    base::Deadline next = base::deadlineIn(10s);
    // A failed Collect, including one refused at capacity, is only logged; the melt alone ends the
    // loop.
    if (auto r = wendles->Collect(); !r) log::printf("WebRTC: {}  Retrying...", r.error().text());
    // Serves as both the pause and the stop signal, so a melt ends the wait early.
    if (wendles->Melted().waitUntil(next)) {
      log::print("ConnectLoop: stopped.");
      return;
    }
  }
}

WendleConn::WendleConn(platform::mux::StreamPtr stream, platform::mux::SessionPtr sess,
                       std::shared_ptr<tt::RedialPacketConn> pconn, std::shared_ptr<Peers> wendles)
    : stream_(std::move(stream)),
      sess_(std::move(sess)),
      pconn_(std::move(pconn)),
      wendles_(std::move(wendles)) {}

base::Status WendleConn::close() {
  // The destructor calls close too, so the teardown must run once even after an explicit close;
  // repeated calls just return success.
  std::call_once(closed_, [&] {
    log::printf("---- WendleConn: closed stream {} ---", stream_->id());
    (void)stream_->close();
    log::print("---- WendleConn: end collecting wendles ---");
    // Ending the pool before closing the packet connection releases a dial blocked in Pop, which
    // then gets nullptr.
    wendles_->End();
    (void)pconn_->close();
    log::print("---- WendleConn: discarding finished session ---");
    (void)sess_->close();
  });
  return {};
}

base::Result<std::shared_ptr<WendleConn>> dialWithPeers(std::shared_ptr<Peers> wendles) {
  // Installed before the loop and session start, because Pop gives each peer the logger current at
  // that moment.
  wendles->setBytesLogger(newBytesSyncLogger());
  log::print("---- WendleConn: begin collecting wendles ---");
  if (auto st = base::spawnDetached([wendles] { connectLoop(wendles); }); !st) {
    // Without the loop nothing would fill the pool, so it is ended instead of left for a session
    // to wait on.
    wendles->End();
    return base::fail(st.error());
  }
  log::print("---- WendleConn: starting a new session ---");
  auto s = newSession(wendles);
  if (!s) {
    wendles->End();
    return base::fail(s.error());
  }
  auto stream = s->sess->openStream();
  // The session exists by now, so its two parts are closed as well; ending the pool also stops the
  // connect loop.
  if (!stream) {
    (void)s->pconn->close();
    (void)s->sess->close();
    wendles->End();
    return base::fail(stream.error());
  }
  log::printf("---- WendleConn: begin stream {} ---", (*stream)->id());
  return std::make_shared<WendleConn>(*stream, s->sess, s->pconn, wendles);
}

}  // namespace wendle::client::lib
