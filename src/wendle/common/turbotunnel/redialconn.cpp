#include "wendle/common/turbotunnel/redialconn.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include "base/thread.hpp"

namespace wendle::common::turbotunnel {

namespace net = platform::net;

struct RedialPacketConn::State {
  net::Addr localAddr, remoteAddr;
  DialContext dialContext;
  base::Chan<base::Bytes> recvQueue{kQueueSize};
  base::Event closed;
  std::mutex mu;
  bool closeOnce = false;
  std::optional<base::Error> err;  // written once, before closed fires
  std::mutex receiverMu;
  std::shared_ptr<std::function<void(base::ByteSpan)>> receiver;
  // The underlying connection packets go to now; while there is none, they wait in pending
  // for the next one.
  std::mutex connMu;
  net::PacketConnPtr current;
  std::deque<base::Bytes> pending;

  // Fires when dialling has ended for good.
  std::shared_ptr<base::Event> done = std::make_shared<base::Event>();

  std::shared_ptr<std::function<void(base::ByteSpan)>> currentReceiver() {
    std::lock_guard lk(receiverMu);
    return receiver;
  }

  // Dereferences err, so it may run only once the connection is closed; err does not change after
  // that, which is why no lock is taken here.
  base::Error opError(std::string op) {
    base::Error reason = *err;
    if (op == "close") return base::Error::netOp(op, localAddr.network, "", localAddr.text, reason);
    return base::Error::netOp(op, localAddr.network, localAddr.text, remoteAddr.text, reason);
  }

  base::Status closeWithError(std::optional<base::Error> reason) {
    {
      std::lock_guard lk(mu);
      if (!closeOnce) {
        closeOnce = true;
        err = reason ? *reason : base::Error("operation on closed connection", base::ErrorKind::closed);
        closed.set();
      } else {
        return base::fail(opError("close"));
      }
    }
    net::PacketConnPtr c;
    {
      std::lock_guard lk(connMu);
      c = std::move(current);
      pending.clear();
    }
    if (c) endUnderlying(c);
    return {};
  }

  // Wakes the dial loop, which reads c. Closing a peer may wait for its stack, which the
  // caller (a timer, a loop) must not.
  static void endUnderlying(const net::PacketConnPtr& c) {
    if (!base::spawnDetached([c] { (void)c->close(); })) (void)c->close();
  }

  // Sends what waited for this connection, then hands it the writes; not one that has
  // ended already.
  bool install(const net::PacketConnPtr& c, const std::atomic<bool>* ended = nullptr) {
    std::lock_guard lk(connMu);
    if (closed.isSet() || (ended && *ended)) return false;
    for (; !pending.empty(); pending.pop_front()) {
      if (!sendOn(c, pending.front())) return false;
    }
    current = c;
    return true;
  }

  bool uninstall(const net::PacketConnPtr& c) {
    std::lock_guard lk(connMu);
    if (current != c) return false;
    current = nullptr;
    return true;
  }

  // False when c is finished. A connection that refuses a packet for want of room has
  // dropped it, as a full queue would.
  bool sendOn(const net::PacketConnPtr& c, base::ByteSpan p) {
    auto n = c->writeTo(p, remoteAddr);
    return n || !n.error().is(base::ErrorKind::closed);
  }
};

namespace {

using State = RedialPacketConn::State;

void deliver(State& s, base::ByteSpan p) {
  if (auto r = s.currentReceiver()) {
    (*r)(p);
    return;
  }
  (void)s.recvQueue.trySend(base::Bytes(p.begin(), p.end()));  // full: dropped
}

// One underlying connection, read on the dial loop's thread until it ends; writes go to it
// directly from the writers' threads.
void runExchange(const std::shared_ptr<State>& s, const net::PacketConnPtr& conn) {
  if (s->install(conn)) {
    base::Bytes buf(kMaxPacketSize);
    while (!s->closed.isSet()) {
      net::Addr from;
      auto n = conn->readFrom(buf, &from);
      if (!n) break;
      deliver(*s, base::ByteSpan(buf.data(), *n));
    }
    (void)s->uninstall(conn);
  }
  (void)conn->close();
}

void dialLoop(const std::shared_ptr<State>& s, net::PacketConnPtr ended);

// A new dial loop once the connection that handed its packets over has ended.
void redial(const std::shared_ptr<State>& s, const net::PacketConnPtr& ended) {
  (void)s->uninstall(ended);
  auto st = base::spawnDetached([s, ended] { dialLoop(s, ended); });
  if (!st) {
    (void)ended->close();
    (void)s->closeWithError(st.error());
    s->done->set();
  }
}

// Returns once the connection is closed, or once an underlying connection hands its
// packets over (its end starts the next loop).
void dialLoop(const std::shared_ptr<State>& s, net::PacketConnPtr ended) {
  if (ended) (void)ended->close();
  while (!s->closed.isSet()) {
    auto conn = s->dialContext(s->done);
    if (!conn) {
      (void)s->closeWithError(conn.error());
      break;
    }
    if (auto h = std::dynamic_pointer_cast<HandingPacketConn>(*conn)) {
      std::weak_ptr<State> weak = s;
      auto once = std::make_shared<std::atomic<bool>>(false);
      bool handed = h->handTo([weak](base::ByteSpan p) {
                                if (auto s = weak.lock()) deliver(*s, p);
                              },
                              [s, h, once] {
                                if (!once->exchange(true)) redial(s, h);
                              });
      if (handed) {
        // Writes go to it from now on; one that ended meanwhile has redialled already.
        if (!s->install(h, once.get()) && !once->exchange(true)) {
          (void)h->close();
          continue;
        }
        return;
      }
    }
    runExchange(s, *conn);
  }
  s->done->set();
}

}  // namespace

RedialPacketConn::RedialPacketConn(std::shared_ptr<State> s) : s_(std::move(s)) {}

RedialPacketConn::~RedialPacketConn() { (void)close(); }

base::Result<std::size_t> RedialPacketConn::readFrom(base::MutByteSpan buf, net::Addr* from) {
  // Tested before the queue, so packets still waiting there are not handed out once the connection
  // is closed.
  if (s_->closed.isSet()) return base::fail(s_->opError("read"));
  std::optional<base::Bytes> p;
  if (s_->recvQueue.recvUntil(p, base::kNoDeadline, {&s_->closed}) != base::RecvStatus::ok) {
    return base::fail(s_->opError("read"));
  }
  // A 1500-byte packet read into a 1000-byte buffer returns 1000, and the other 500 bytes are
  // gone.
  std::size_t n = std::min(buf.size(), p->size());
  std::copy_n(p->begin(), n, buf.begin());
  if (from) *from = s_->remoteAddr;
  return n;
}

base::Result<std::size_t> RedialPacketConn::readBatch(std::span<const base::MutByteSpan> bufs,
                                                      std::span<std::size_t> lens,
                                                      std::span<net::Addr> froms) {
  if (bufs.empty()) return std::size_t{0};
  lens[0] = TRY(readFrom(bufs[0], froms.empty() ? nullptr : &froms[0]));
  std::size_t n = 1;
  for (; n < bufs.size() && !s_->closed.isSet(); ++n) {
    auto p = s_->recvQueue.tryRecv();
    if (!p) break;
    lens[n] = std::min(bufs[n].size(), p->size());
    std::copy_n(p->begin(), lens[n], bufs[n].begin());
    if (!froms.empty()) froms[n] = s_->remoteAddr;
  }
  return n;
}

base::Result<std::size_t> RedialPacketConn::writeTo(base::ByteSpan p, const net::Addr&) {
  if (s_->closed.isSet()) return base::fail(s_->opError("write"));
  net::PacketConnPtr c;
  {
    std::lock_guard lk(s_->connMu);
    c = s_->current;
    if (!c) {
      if (s_->pending.size() < kQueueSize) s_->pending.emplace_back(p.begin(), p.end());
      return p.size();  // full: dropped
    }
  }
  // A finished connection's packet is lost like one in flight; the dial loop moves on.
  if (!s_->sendOn(c, p) && s_->uninstall(c)) State::endUnderlying(c);
  return p.size();
}

void RedialPacketConn::setReceiver(std::function<void(base::ByteSpan)> fn) {
  std::lock_guard lk(s_->receiverMu);
  s_->receiver = std::make_shared<std::function<void(base::ByteSpan)>>(std::move(fn));
}

base::Status RedialPacketConn::close() { return closeWithError(std::nullopt); }

base::Status RedialPacketConn::closeWithError(std::optional<base::Error> reason) {
  return s_->closeWithError(std::move(reason));
}

net::Addr RedialPacketConn::localAddr() const { return s_->localAddr; }
net::Addr RedialPacketConn::remoteAddr() const { return s_->remoteAddr; }

base::Status RedialPacketConn::setReadDeadline(base::Deadline) {
  return base::fail("not implemented");
}
base::Status RedialPacketConn::setWriteDeadline(base::Deadline) {
  return base::fail("not implemented");
}
base::Status RedialPacketConn::setDeadline(base::Deadline) { return base::fail("not implemented"); }

std::shared_ptr<RedialPacketConn> NewRedialPacketConn(net::Addr localAddr, net::Addr remoteAddr,
                                                      DialContext dialContext) {
  auto s = std::make_shared<State>();
  s->localAddr = std::move(localAddr);
  s->remoteAddr = std::move(remoteAddr);
  s->dialContext = std::move(dialContext);
  if (auto st = base::spawnDetached([s] { dialLoop(s, nullptr); }); !st) {
    (void)s->closeWithError(st.error());
  }
  return std::make_shared<RedialPacketConn>(s);
}

}  // namespace wendle::common::turbotunnel
