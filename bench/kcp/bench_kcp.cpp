// Throughput of a KCP session (the client's settings) over UDP on loopback, clean and with 5%
// of datagrams dropped, against the same bytes over TCP on loopback; of the multiplexer over
// an in-memory pipe against the bare pipe; and the CPU that 1,000 idle KCP + multiplexer
// sessions cost. Arguments are ignored (the bench runner passes its own).

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "base/thread.hpp"
#include "platform/kcp/conn.hpp"
#include "platform/kcp/listener.hpp"
#include "platform/mux/mux.hpp"
#include "platform/net/pipe.hpp"
#include "platform/net/tcp.hpp"
#include "platform/net/udp.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = platform::net;
namespace kcp = platform::kcp;
namespace mux = platform::mux;

double seconds(base::Deadline since) {
  return std::chrono::duration<double>(base::Clock::now() - since).count();
}

// Writes n bytes into w while reading them from r; the seconds it took, or a negative value.
double transfer(net::Conn& w, net::Conn& r, std::size_t n) {
  auto start = base::Clock::now();
  // The writer needs its own thread: with a bounded buffer between w and r, one thread writing all
  // n bytes first would block before it ever read.
  auto writer = base::spawn([&] {
    base::Bytes chunk(64 * 1024, 0xA5);
    for (std::size_t off = 0; off < n; off += chunk.size())
      if (!w.write(base::ByteSpan(chunk.data(), std::min(chunk.size(), n - off)))) return;
  });
  if (!writer) return -1;
  base::Bytes buf(64 * 1024);
  std::size_t got = 0;
  (void)r.setReadDeadline(base::deadlineIn(120s));
  while (got < n) {
    auto k = r.read(buf);
    if (!k) break;
    got += *k;
  }
  double t = seconds(start);
  // After a timeout or read error the writer may still be blocked in write. Closing w makes that
  // write fail, so the join can return.
  if (got < n) (void)w.close();
  writer->join();
  return got == n ? t : -1;
}

// Drops a share of the datagrams written through it.
class DroppingConn final : public net::PacketConn {
 public:
  DroppingConn(net::PacketConnPtr inner, double loss) : inner_(std::move(inner)), loss_(loss) {}
  base::Result<std::size_t> readFrom(base::MutByteSpan b, net::Addr* from) override {
    return inner_->readFrom(b, from);
  }
  // Claims the full size for a dropped datagram, as UDP would, so the sender learns of the loss
  // only from missing acknowledgements and has to retransmit.
  base::Result<std::size_t> writeTo(base::ByteSpan b, const net::Addr& to) override {
    {
      std::lock_guard lk(mu_);
      if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) return b.size();
    }
    // Sent outside the lock, which guards only the generator, so a slow send does not hold up
    // other writers.
    return inner_->writeTo(b, to);
  }
  base::Status close() override { return inner_->close(); }
  net::Addr localAddr() const override { return inner_->localAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return inner_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return inner_->setWriteDeadline(d); }

 private:
  net::PacketConnPtr inner_;
  double loss_;
  std::mutex mu_;
  // The fixed seed repeats the same draws in every run; which datagram meets which draw still
  // depends on timing.
  std::mt19937_64 rng_{7};
};

// Wraps both sockets, so data and acknowledgements are each dropped at the given rate.
double kcpOverUdp(std::size_t n, double loss) {
  auto spc = net::listenPacket("udp", "127.0.0.1:0");
  auto cpc = net::listenPacket("udp", "127.0.0.1:0");
  if (!spc || !cpc) return -1;
  auto l = kcp::Listener::listen(std::make_shared<DroppingConn>(*spc, loss));
  if (!l) return -1;
  kcp::Options o;
  o.ownLink = true;
  o.remoteAddr = {"udp", (*spc)->localAddr().text};
  auto c = kcp::KcpConn::dial(std::make_shared<DroppingConn>(*cpc, loss), 0x5eed, o);
  if (!c) return -1;
  // The server session exists once its first datagram came: write a little first.
  if (!(*c)->write(base::Bytes(1, 0))) return -1;
  auto s = (*l)->accept();
  if (!s) return -1;
  // Takes the priming byte off the stream, since transfer counts everything it reads and must end
  // at exactly n.
  base::Bytes one(1);
  if (!(*s)->read(one)) return -1;
  double t = transfer(**c, **s, n);
  (void)(*c)->close();
  (void)(*s)->close();
  (void)(*l)->close();
  return t;
}

double tcpLoopback(std::size_t n) {
  auto ln = net::listen("tcp", "127.0.0.1:0");
  if (!ln) return -1;
  // Dialling before accepting works on one thread because the kernel completes the handshake from
  // the listen backlog.
  auto c = net::dial("tcp", (*ln)->addr().text);
  auto s = (*ln)->accept();
  if (!c || !s) return -1;
  double t = transfer(**c, **s, n);
  (void)(*c)->close();
  (void)(*s)->close();
  (void)(*ln)->close();
  return t;
}

// Uses the same pipe size as barePipe, so the ratio of the two shows what the multiplexer itself
// costs.
double muxOverPipe(std::size_t n) {
  auto [a, b] = net::pipe(1 << 20);
  auto cli = mux::Session::client(a);
  auto srv = mux::Session::server(b);
  if (!cli || !srv) return -1;
  auto cs = (*cli)->openStream();
  if (!cs) return -1;
  auto ss = (*srv)->acceptStream(base::deadlineIn(10s));
  if (!ss) return -1;
  double t = transfer(**cs, **ss, n);
  (void)(*cli)->close();
  (void)(*srv)->close();
  return t;
}

double barePipe(std::size_t n) {
  auto [a, b] = net::pipe(1 << 20);
  return transfer(*a, *b, n);
}

// Datagrams go straight to the other session.
class DirectConn final : public net::PacketConn {
 public:
  // Weak because the two links point at each other's sessions: strong pointers would close a cycle
  // through sessions that hold their links, and nothing would be freed.
  std::weak_ptr<kcp::KcpConn> peer;
  base::Result<std::size_t> readFrom(base::MutByteSpan, net::Addr*) override {
    // Nothing is ever read here: writeTo hands each datagram to the peer's input, on the writing
    // thread.
    return base::fail(base::Error("fed directly", base::ErrorKind::closed));
  }
  base::Result<std::size_t> writeTo(base::ByteSpan b, const net::Addr&) override {
    if (auto p = peer.lock()) (void)p->input(b);
    return b.size();
  }
  base::Status close() override { return {}; }
  net::Addr localAddr() const override { return {"direct", "direct"}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }
};

// User plus system time of the whole process, across all its threads, so other work running during
// the measurement would be counted too. With 1.5 s user and 0.25 s system it returns 1.75.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU per second of wall time of idle session pairs that exchanged a little and then rest.
double idleCpu(int pairs, base::Duration watch) {
  // These vectors keep every session, stream and connection alive through the measurement; without
  // them each pair would go at the end of its loop pass and nothing would be left to idle.
  std::vector<mux::SessionPtr> sessions;
  std::vector<mux::StreamPtr> streams;
  std::vector<std::shared_ptr<kcp::KcpConn>> conns;
  for (int i = 0; i < pairs; ++i) {
    auto la = std::make_shared<DirectConn>(), lb = std::make_shared<DirectConn>();
    auto a = kcp::KcpConn::fed(la, i), b = kcp::KcpConn::fed(lb, i);
    // Each link needs the opposite session, so the peers can be set only once both exist, and must
    // be set before the multiplexers start to write, or the first datagrams would be lost.
    la->peer = b;
    lb->peer = a;
    auto ca = mux::Session::client(a), sb = mux::Session::server(b);
    if (!ca || !sb) return -1;
    auto st = (*ca)->openStream();
    if (!st || !(*st)->write(base::asBytes("hello"))) return -1;
    sessions.push_back(*ca);
    sessions.push_back(*sb);
    streams.push_back(*st);
    conns.push_back(a);
    conns.push_back(b);
  }
  std::this_thread::sleep_for(1s);  // let the acknowledgements settle
  double cpu0 = cpuSeconds();
  auto t0 = base::Clock::now();
  std::this_thread::sleep_for(watch);
  double used = cpuSeconds() - cpu0;
  // Divides by the measured time, not by watch, because a sleep can overrun. 0.05 s of CPU over 5
  // s gives 0.01 cores.
  double wall = seconds(t0);
  // Closed only after both readings, so the cost of shutting down stays out of the result.
  for (auto& s : sessions) (void)s->close();
  return used / wall;
}

// Both times must be for the same n, since the ratio of throughputs is taken as base / t: 0.5 s
// against a baseline of 0.25 s gives 0.50, half the speed. A time of zero or less marks a failed
// run.
void report(const char* name, std::size_t n, double t, double base, const char* baseName) {
  if (t <= 0 || base <= 0) {
    std::printf("%-28s failed\n", name);
    return;
  }
  std::printf("%-28s %8.1f MB/s   %-10s %8.1f MB/s   ratio %.2f\n", name, n / t / 1e6, baseName,
              n / base / 1e6, base / t);
}

}  // namespace

int main() {
  constexpr std::size_t kKcpBytes = 64u << 20, kPipeBytes = 512u << 20;
  double tcp = tcpLoopback(kKcpBytes);
  double clean = kcpOverUdp(kKcpBytes, 0);
  double lossy = kcpOverUdp(kKcpBytes / 4, 0.05);
  // The lossy run moves only 16 MiB, so it gets a TCP baseline of that size instead of sharing the
  // 64 MiB one.
  double tcpQuarter = tcpLoopback(kKcpBytes / 4);
  report("kcp udp loopback", kKcpBytes, clean, tcp, "tcp");
  report("kcp udp loopback 5% loss", kKcpBytes / 4, lossy, tcpQuarter, "tcp");
  double bare = barePipe(kPipeBytes);
  double muxed = muxOverPipe(kPipeBytes);
  report("mux over in-memory pipe", kPipeBytes, muxed, bare, "bare pipe");
  double cpu = idleCpu(1000, 5s);
  if (cpu < 0)
    std::printf("1000 idle sessions          failed\n");
  else
    std::printf("1000 idle session pairs      %.4f cores (%.2f ms of CPU per second)\n", cpu,
                cpu * 1000);
  // A failed measurement shows up only in the printed text; the exit status stays 0.
  return 0;
}
