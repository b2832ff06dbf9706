/*
 * One thread reads the socket in batches, gathers neighbouring datagrams of one sender into a run
 * and hands the run to that sender's session. A sender without a live session gets a new one,
 * which also goes to the queue that accept() takes from. A failed read ends the loop and closes
 * that queue.
 */
#include "platform/kcp/listener.hpp"

#include "base/thread.hpp"

namespace platform::kcp {

base::Result<std::shared_ptr<Listener>> Listener::listen(net::PacketConnPtr pc, Options opts) {
  auto l = std::make_shared<Listener>(std::move(pc), std::move(opts));
  // The thread's copy of l keeps the listener alive until readLoop returns.
  TRY(base::spawnDetached([l] { l->readLoop(); }, 64 * 1024));
  return l;
}

Listener::Listener(net::PacketConnPtr pc, Options opts)
    : pc_(std::move(pc)), opts_(std::move(opts)) {}

void Listener::readLoop() {
  constexpr std::size_t kBatch = 64, kSize = kMtu + 128;
  base::Bytes store(kBatch * kSize);
  std::vector<base::MutByteSpan> bufs;
  for (std::size_t i = 0; i < kBatch; ++i) bufs.emplace_back(store.data() + i * kSize, kSize);
  std::vector<std::size_t> lens(kBatch);
  std::vector<net::Addr> froms(kBatch);
  std::vector<base::ByteSpan> run;
  for (;;) {
    auto n = pc_->readBatch(bufs, lens, froms);
    if (!n) break;
    // Consecutive datagrams of one sender go to its session together.
    std::shared_ptr<KcpConn> s;
    const std::string* runFrom = nullptr;
    run.clear();
    for (std::size_t i = 0; i < *n; ++i) {
      base::ByteSpan d(bufs[i].data(), lens[i]);
      // Too short for a header, so it must not open a session; it does not end the current run
      // either.
      if (d.size() < kOverhead) continue;
      if (s && runFrom && froms[i].text == *runFrom) {
        run.push_back(d);
        continue;
      }
      // A change of sender ends the run: senders A, A, B, A give batches of two, one and one.
      if (s && !run.empty()) s->inputBatch(run);
      run.clear();
      s = sessionFor(froms[i], d);
      runFrom = &froms[i].text;
      if (s) run.push_back(d);
    }
    if (s && !run.empty()) s->inputBatch(run);
  }
  accepts_.close();
}

std::shared_ptr<KcpConn> Listener::sessionFor(const net::Addr& from, base::ByteSpan first) {
  std::lock_guard lk(mu_);
  std::shared_ptr<KcpConn> s;
  auto it = sessions_.find(from.text);
  if (it != sessions_.end()) s = it->second.lock();
  if (s && s->closed()) s.reset();
  if (s) return s;
  base::ByteReader r(first);
  std::uint32_t conv = 0;
  (void)r.u32le(conv);
  Options o = opts_;
  o.remoteAddr = from;
  o.ownLink = false;
  s = KcpConn::fed(pc_, conv, o);
  // A refused session never reaches the table, so the sender's next datagram tries afresh.
  if (!accepts_.trySend(s)) return nullptr;  // backlog full: the sender retries
  // Forget sessions that ended, so the table does not grow with old senders.
  std::erase_if(sessions_, [](auto& kv) {
    auto p = kv.second.lock();
    return !p || p->closed();
  });
  // The table holds only a weak reference, so it does not keep a session alive.
  sessions_[from.text] = s;
  return s;
}

base::Result<std::shared_ptr<KcpConn>> Listener::accept() {
  auto s = accepts_.recv();
  if (!s) return base::fail(base::Error::closed());
  return *s;
}

base::Status Listener::close() { return pc_->close(); }

}  // namespace platform::kcp
