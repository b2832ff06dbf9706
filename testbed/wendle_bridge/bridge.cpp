#include "testbed/wendle_bridge/bridge.hpp"

#include <algorithm>
#include <random>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/kcp/conn.hpp"
#include "platform/mux/mux.hpp"
#include "platform/net/tcp.hpp"
#include "wendle/common/encapsulation/encapsulation.hpp"

namespace testbed::wendle_bridge {

namespace net = platform::net;
namespace enc = wendle::common::encapsulation;
namespace tt = wendle::common::turbotunnel;

namespace {

// Counted in packets for each client; it bounds what piles up while no proxy is connected.
constexpr std::size_t kQueue = 2048;

// Datagrams the client's KCP session sends wait here for whichever proxy connection of that
// client writes next; a full queue drops (KCP resends).
class QueuePacketConn final : public net::PacketConn {
 public:
  base::Chan<base::Bytes> out{kQueue};
  // Incoming datagrams are passed to the KCP session by handleProxy, so nothing is ever read here.
  base::Result<std::size_t> readFrom(base::MutByteSpan, net::Addr*) override {
    return base::fail(base::Error("fed by the bridge", base::ErrorKind::closed));
  }
  base::Result<std::size_t> writeTo(base::ByteSpan p, const net::Addr&) override {
    (void)out.trySend(base::Bytes(p.begin(), p.end()));
    // Reports full success even for a dropped packet, so that KCP treats it as ordinary loss and
    // not as a broken connection.
    return p.size();
  }
  base::Status close() override {
    // Also ends the proxy writers that wait on this queue.
    out.close();
    return {};
  }
  net::Addr localAddr() const override { return {"dummy", "dummy"}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }
};

// Copies src to dst until src ends; then passes the end on. True when src ended cleanly.
bool pump(net::Conn& src, net::Conn& dst) {
  base::Bytes buf(32 * 1024);
  bool clean = false;
  for (;;) {
    auto n = src.read(buf);
    if (!n) {
      clean = n.error().isEof();
      break;
    }
    if (!dst.write(base::ByteSpan(buf.data(), *n))) break;
  }
  (void)dst.closeWrite();
  return clean;
}

}  // namespace

// Shared by all proxy connections with the same id. kcp and mux are guarded by mu and stay null
// until the first usable datagram arrives.
struct Bridge::Client {
  tt::ClientID id;
  std::shared_ptr<QueuePacketConn> pc = std::make_shared<QueuePacketConn>();
  std::mutex mu;
  std::shared_ptr<platform::kcp::KcpConn> kcp;
  platform::mux::SessionPtr mux;
};

// The accept task holds a reference to the bridge, so dropping the returned pointer does not stop
// it; close() does.
base::Result<std::shared_ptr<Bridge>> Bridge::start(Config cfg) {
  auto b = std::make_shared<Bridge>(std::move(cfg));
  b->ln_ = TRY(net::listen("tcp", b->cfg_.listen));
  if (!b->spawnTask([b] { b->acceptLoop(); })) {
    (void)b->ln_->close();
    return base::fail("wendle-bridge: cannot start the accept thread");
  }
  return b;
}

Bridge::Bridge(Config cfg) : cfg_(std::move(cfg)), nextSeed_(cfg_.seed) {}

Bridge::~Bridge() = default;

net::Addr Bridge::addr() const { return ln_->addr(); }

std::size_t Bridge::clients() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

bool Bridge::spawnTask(std::function<void()> fn) {
  // Counted before the thread starts, so that close() cannot see zero while a task is on its way.
  // If false is returned fn will not run, and the caller has to clean up what fn would have.
  tasks_.add();
  auto st = base::spawnDetached([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    self->tasks_.done();
  });
  if (!st) tasks_.done();
  return st.has_value();
}

void Bridge::close() {
  std::map<net::Conn*, net::ConnPtr> proxies, orConns;
  std::map<std::string, std::shared_ptr<Client>> clients;
  {
    // The maps are emptied under the lock but their contents closed outside it, because the ending
    // tasks take mu_ to remove their own entries. Setting closed_ in the same step turns away
    // connections, clients and relays that come later.
    std::lock_guard lk(mu_);
    closed_ = true;
    proxies.swap(proxies_);
    orConns.swap(orConns_);
    clients.swap(clients_);
  }
  (void)ln_->close();
  for (auto& [p, c] : proxies) (void)c->close();
  for (auto& [p, c] : orConns) (void)c->close();
  for (auto& [k, c] : clients) {
    platform::mux::SessionPtr mux;
    {
      std::lock_guard lk(c->mu);
      // The pointer is copied and the session closed after the lock is released, since its accept
      // task takes the same lock when the session ends.
      mux = c->mux;
      if (c->kcp) (void)c->kcp->close();
    }
    if (mux) (void)mux->close();
    (void)c->pc->close();
  }
  (void)tasks_.waitUntil(base::deadlineIn(std::chrono::seconds(10)));
}

void Bridge::dropProxies() {
  std::map<net::Conn*, net::ConnPtr> proxies;
  {
    std::lock_guard lk(mu_);
    // A copy, not a swap: each handleProxy erases its own entry when its connection ends. The
    // clients and their queues stay, so a new connection with the same id carries on.
    proxies = proxies_;
  }
  for (auto& [p, c] : proxies) (void)c->close();
}

void Bridge::acceptLoop() {
  for (;;) {
    auto c = ln_->accept();
    if (!c) return;
    // Held until the entry is in proxies_. The new task needs this lock to erase its entry, so it
    // cannot do so before the entry exists.
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)(*c)->close();
      return;
    }
    // Counts every accepted connection, including those later refused for a bad token.
    ++stats_.proxies;
    if (!spawnTask([this, conn = *c] { handleProxy(conn); })) {
      (void)(*c)->close();  // out of threads: this proxy goes, the next may do
      continue;
    }
    proxies_[c->get()] = *c;
  }
}

std::shared_ptr<Bridge::Client> Bridge::client(const tt::ClientID& id) {
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  // The lookup inserts a null pointer for an unknown id, which is then filled in; a known id gets
  // the Client it had.
  auto& c = clients_[id.String()];
  if (!c) {
    c = std::make_shared<Client>();
    c->id = id;
  }
  return c;
}

void Bridge::forget(const tt::ClientID& id) {
  std::lock_guard lk(mu_);
  clients_.erase(id.String());
}

void Bridge::relay(platform::mux::StreamPtr st) {
  auto orConn = cfg_.dialOr();
  if (!orConn) {
    (void)st->close();
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)(*orConn)->close();
      (void)st->close();
      return;
    }
    orConns_[orConn->get()] = *orConn;
  }
  {
    // The OR port's end goes to the client as FIN; the stream stays open for reading until
    // the client's FIN (or the session's end) comes back.
    auto up = base::spawn([&] {
      if (pump(*st, **orConn)) ++stats_.streamEnds;
    });
    if (up) {
      pump(**orConn, *st);
      up->join();
    }
    (void)st->close();
    (void)(*orConn)->close();
  }
  std::lock_guard lk(mu_);
  orConns_.erase(orConn->get());
}

void Bridge::handleProxy(net::ConnPtr conn) {
  auto done = std::make_shared<base::Event>();
  auto end = [&] {
    done->set();
    (void)conn->close();
    std::lock_guard lk(mu_);
    proxies_.erase(conn.get());
  };
  // A connection opens with 16 bytes: the token, then the client id. A read that ends early within
  // the token also counts as a bad token.
  std::uint8_t token[8], idBytes[8];
  if (!net::readFull(*conn, token) || !std::equal(token, token + 8, tt::Token.begin())) {
    ++stats_.badTokens;
    return end();
  }
  if (!net::readFull(*conn, idBytes)) return end();
  tt::ClientID id;
  std::copy(idBytes, idBytes + 8, id.bytes.begin());
  auto cl = client(id);
  if (!cl) return end();

  std::uint64_t seed;
  {
    std::lock_guard lk(mu_);
    // Each connection draws from its own generator: with a seed of 1, the first takes 1 and the
    // next 2.
    seed = nextSeed_++;
  }
  auto writer = base::spawn([self = shared_from_this(), conn, cl, done, seed] {
    Stats& stats_ = self->stats_;
    std::mt19937_64 rng(seed);
    base::Bytes out;
    auto padding = [&] {
      // Mostly short, sometimes long enough for a two- or three-byte prefix.
      std::size_t n = rng() % 8 == 0 ? 64 + rng() % 9000 : rng() % 64;
      // Seven draws in eight give 0 to 63 bytes, the eighth 64 to 9063.
      std::uint8_t prefix[3];
      std::size_t k = enc::encodePrefix(n, false, prefix);
      out.insert(out.end(), prefix, prefix + k);
      out.resize(out.size() + n, static_cast<std::uint8_t>(rng()));
      ++stats_.paddingRecords;
    };
    for (;;) {
      std::optional<base::Bytes> p;
      // Waits without a time limit until a packet comes, the queue closes or this connection ends.
      // The done event is needed because the queue belongs to the client and stays open when one
      // proxy leaves.
      if (cl->pc->out.recvUntil(p, base::kNoDeadline, {done.get()}) != base::RecvStatus::ok) return;
      out.clear();
      // Gather what waits, so that one write may end inside a record and the next start there.
      for (int i = 0; p && i < 64; ++i) {
        if (rng() % 4 == 0) padding();
        std::uint8_t prefix[3];
        std::size_t k = enc::encodePrefix(p->size(), true, prefix);
        out.insert(out.end(), prefix, prefix + k);
        out.insert(out.end(), p->begin(), p->end());
        p = cl->pc->out.tryRecv();
      }
      if (rng() % 4 == 0) padding();
      for (std::size_t off = 0; off < out.size();) {
        // Each write is 1 to 3000 bytes, capped by what is left: 5000 bytes with draws of 2999 and
        // 2500 go out as 3000 and 2000.
        std::size_t k = std::min<std::size_t>(out.size() - off, 1 + rng() % 3000);
        if (!conn->write(base::ByteSpan(out.data() + off, k))) return;
        off += k;
      }
    }
  });
  if (!writer) return end();

  enc::BufferedReader<net::Conn> reader(*conn, 16 * 1024);
  for (;;) {
    auto d = enc::ReadData(reader);
    if (!d) break;
    // Too short for a KCP header, so no conversation id could be read from it; the connection
    // itself goes on.
    if (d->size() < platform::kcp::kOverhead) continue;
    std::shared_ptr<platform::kcp::KcpConn> kcp;
    {
      // Two proxies of one client may bring its first datagrams at the same time; the lock makes
      // sure that only one session is created.
      std::lock_guard lk(cl->mu);
      if (!cl->kcp) {
        // The conversation id is the first four bytes of a KCP packet, low byte first: 01 02 00 00
        // is 513. The server side has to adopt the client's value.
        base::ByteReader r(*d);
        std::uint32_t conv = 0;
        (void)r.u32le(conv);
        auto kcpConn = platform::kcp::KcpConn::fed(cl->pc, conv);
        auto muxed = platform::mux::Session::server(kcpConn);
        if (!muxed) continue;  // out of threads; the next datagram tries again
        cl->kcp = kcpConn;
        cl->mux = *muxed;
        bool served = spawnTask([this, cl, mux = cl->mux] {
          for (;;) {
            auto st = mux->acceptStream();
            if (!st) break;
            ++stats_.streams;
            if (!spawnTask([this, st = *st] { relay(st); })) (void)(*st)->close();
          }
          // The session ended (keep-alive time-out or a protocol error): so does the client.
          std::lock_guard lk(cl->mu);
          if (cl->kcp) (void)cl->kcp->close();
          // Takes mu_ while cl->mu is held, so no code may take a Client's lock while holding mu_.
          forget(cl->id);
        });
        if (!served) (void)cl->mux->close();
      }
      // Copied so that input runs without the client's lock.
      kcp = cl->kcp;
    }
    (void)kcp->input(*d);
  }
  // Must come before the join: it sets done and closes the connection, which frees a writer
  // waiting on the queue or stuck in a write.
  end();
  writer->join();
}

}  // namespace testbed::wendle_bridge
