/*
 * Sorts the datagrams of one socket by sender on a single thread and hands each new sender's
 * session to accept(). The table holds sessions weakly, so they live only as long as the accept
 * queue or their owners keep them, and a sender whose session is closed or gone gets a new one.
 */
#include "platform/kcp/listener.hpp"

#include "base/thread.hpp"

namespace platform::kcp {

base::Result<std::shared_ptr<Listener>> Listener::listen(net::PacketConnPtr pc, Options opts) {
  auto l = std::make_shared<Listener>(std::move(pc), std::move(opts));
  // The thread holds a reference, so the listener lives at least until reading pc fails.
  TRY(base::spawnDetached([l] { l->readLoop(); }, 64 * 1024));
  return l;
}

Listener::Listener(net::PacketConnPtr pc, Options opts)
    : pc_(std::move(pc)), opts_(std::move(opts)) {}

void Listener::readLoop() {
  base::Bytes buf(kMtu + 128);
  for (;;) {
    net::Addr from;
    auto n = pc_->readFrom(buf, &from);
    if (!n) break;
    base::ByteSpan d(buf.data(), *n);
    if (d.size() < kOverhead) continue;
    std::shared_ptr<KcpConn> s;
    {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(from.text);
      if (it != sessions_.end()) s = it->second.lock();
      if (s && s->closed()) s.reset();
      if (!s) {
        base::ByteReader r(d);
        std::uint32_t conv = 0;
        (void)r.u32le(conv);
        Options o = opts_;
        o.remoteAddr = from;
        o.ownLink = false;
        s = KcpConn::fed(pc_, conv, o);
        if (!accepts_.trySend(s)) continue;  // backlog full: the sender retries
        // Forget sessions that ended, so the table does not grow with old senders.
        std::erase_if(sessions_, [](auto& kv) {
          auto p = kv.second.lock();
          return !p || p->closed();
        });
        sessions_[from.text] = s;
      }
    }
    (void)s->input(d);
  }
  // No more sessions can come, so accept() can report a closed listener instead of waiting.
  accepts_.close();
}

base::Result<std::shared_ptr<KcpConn>> Listener::accept() {
  auto s = accepts_.recv();
  if (!s) return base::fail(base::Error::closed());
  return *s;
}

base::Status Listener::close() { return pc_->close(); }

}  // namespace platform::kcp
