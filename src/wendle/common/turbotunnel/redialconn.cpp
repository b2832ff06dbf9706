#include "wendle/common/turbotunnel/redialconn.hpp"

#include <mutex>

#include "base/thread.hpp"

namespace wendle::common::turbotunnel {

namespace net = platform::net;

struct RedialPacketConn::State {
  net::Addr localAddr, remoteAddr;
  DialContext dialContext;
  base::Chan<base::Bytes> recvQueue{kQueueSize};
  base::Chan<base::Bytes> sendQueue{kQueueSize};
  base::Event closed;
  std::mutex mu;
  bool closeOnce = false;
  std::optional<base::Error> err;  // written once, before closed fires
  std::mutex receiverMu;
  std::shared_ptr<std::function<void(base::ByteSpan)>> receiver;

  std::shared_ptr<std::function<void(base::ByteSpan)>> currentReceiver() {
    std::lock_guard lk(receiverMu);
    return receiver;
  }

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
        return {};
      }
    }
    return base::fail(opError("close"));
  }
};

namespace {

using State = RedialPacketConn::State;

// One underlying connection: a reader and a writer, until either ends.
void runExchange(const std::shared_ptr<State>& s, const net::PacketConnPtr& conn) {
  auto readerDone = std::make_shared<base::Event>();
  auto writerDone = std::make_shared<base::Event>();
  auto eitherDone = std::make_shared<base::Event>();
  auto reader = base::spawn([s, conn, readerDone, writerDone, eitherDone] {
    base::Bytes buf(kMaxPacketSize);
    while (!s->closed.isSet() && !writerDone->isSet()) {
      net::Addr from;
      auto n = conn->readFrom(buf, &from);
      if (!n) break;
      if (auto r = s->currentReceiver()) {
        (*r)(base::ByteSpan(buf.data(), *n));
        continue;
      }
      (void)s->recvQueue.trySend(base::Bytes(buf.begin(), buf.begin() + *n));  // full: dropped
    }
    readerDone->set();
    eitherDone->set();
  });
  if (!reader) {
    (void)conn->close();
    (void)s->closeWithError(reader.error());
    return;
  }
  auto writer = base::spawn([s, conn, readerDone, writerDone, eitherDone] {
    for (;;) {
      std::optional<base::Bytes> p;
      if (s->sendQueue.recvUntil(p, base::kNoDeadline, {&s->closed, readerDone.get()}) !=
          base::RecvStatus::ok) {
        break;
      }
      if (!conn->writeTo(*p, s->remoteAddr)) break;
    }
    writerDone->set();
    eitherDone->set();
  });
  // Without its threads the connection cannot go on: it closes like any that cannot start
  // its task.
  if (!writer) {
    (void)s->closeWithError(writer.error());
  } else {
    eitherDone->wait();
  }
  // Closing wakes the task still blocked on the connection, so both end before the next dial.
  (void)conn->close();
  reader->join();
  if (writer) writer->join();
}

void dialLoop(const std::shared_ptr<State>& s) {
  auto done = std::make_shared<base::Event>();
  while (!s->closed.isSet()) {
    auto conn = s->dialContext(done);
    if (!conn) {
      (void)s->closeWithError(conn.error());
      break;
    }
    runExchange(s, *conn);
  }
  done->set();
}

}  // namespace

RedialPacketConn::RedialPacketConn(std::shared_ptr<State> s) : s_(std::move(s)) {}

RedialPacketConn::~RedialPacketConn() { (void)close(); }

base::Result<std::size_t> RedialPacketConn::readFrom(base::MutByteSpan buf, net::Addr* from) {
  if (s_->closed.isSet()) return base::fail(s_->opError("read"));
  std::optional<base::Bytes> p;
  if (s_->recvQueue.recvUntil(p, base::kNoDeadline, {&s_->closed}) != base::RecvStatus::ok) {
    return base::fail(s_->opError("read"));
  }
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
  (void)s_->sendQueue.trySend(base::Bytes(p.begin(), p.end()));  // full: dropped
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
  if (auto st = base::spawnDetached([s] { dialLoop(s); }); !st) (void)s->closeWithError(st.error());
  return std::make_shared<RedialPacketConn>(s);
}

}  // namespace wendle::common::turbotunnel
