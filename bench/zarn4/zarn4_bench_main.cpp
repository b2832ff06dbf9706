// zarn4 through the built programs, each figure beside a peer measured in the same run:
//   throughput   1, 4 and 16 bulk streams each way through client + bridge (iat-mode 0),
//                against the pass-through transport in the same host and against
//                shadowsocks-libev: MB/s and CPU per GiB of every process
//   handshakes   bridge handshakes per second under many concurrent clients (from several
//                processes if asked, and beside another bridge program if given), beside the floor
//                that the kernel's share of such connections sets
//   conns        resident memory per established connection and the time to open them
//   client-conns the client program's threads and memory for many carried connections, the
//                zarn4 client beside the pass-through transport's
//   idle         memory and CPU of a bridge holding idle connections

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/flags.hpp"
#include "base/thread.hpp"
#include "bench/common/open_many.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "zarn4/transports/zarn4/zarn4.hpp"

using namespace testbed::kelvo;
using base::Bytes;
using base::ByteSpan;
using platform::net::ConnPtr;

namespace {

void say(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/zarn4-bench-XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string sub(const std::string& n) const {
    std::filesystem::create_directories(path + "/" + n);
    return path + "/" + n;
  }
};

std::string binDir;

// A transport program pair: bridge in server mode, client in client mode.
struct Pair {
  std::unique_ptr<Child> bridge, client;
  std::string bridgeAddr, socks, args;
};

base::Result<Pair> startPair(const std::string& program, const std::string& method,
                             const TempDir& dir, const platform::net::TcpAddr& orport) {
  Pair p;
  p.bridge = TRY(Child::start({.program = program,
                               .env = serverEnv(method, method + "-127.0.0.1:0", dir.sub(method + "-b"), orport)}));
  auto sm = TRY(p.bridge->waitFor("SMETHOD " + method));
  TRY(p.bridge->waitFor("SMETHODS DONE"));
  p.bridgeAddr = sm.args.at(1);
  if (sm.args.size() > 2 && sm.args[2].size() > 5) {
    std::string a = sm.args[2].substr(5);
    for (auto& ch : a) {
      if (ch == ',') ch = ';';
    }
    p.args = a;
  }
  p.client = TRY(Child::start({.program = program, .env = clientEnv(method, dir.sub(method + "-c"))}));
  auto cm = TRY(p.client->waitFor("CMETHOD " + method));
  TRY(p.client->waitFor("CMETHODS DONE"));
  p.socks = cm.args.at(2);
  return p;
}

// The daemon's end of the bulk transfers. A connection starts with 'U' or 'D' and a 64-bit
// big-endian count: 'U' reads that many bytes and answers one byte; 'D' writes that many.
// Closed as soon as it is done with, as the daemon does: the port would otherwise keep it
// open until its next accept, and bridge connections that wait for that end pile up.
base::Result<std::unique_ptr<OrPort>> startBulkPort() {
  return OrPort::start([](ConnPtr c) {
    struct CloseAtEnd {
      ConnPtr c;
      ~CloseAtEnd() { (void)c->close(); }
    } closer{c};
    std::uint8_t hdr[9];
    if (!platform::net::readFull(*c, hdr)) return;
    std::uint64_t n = 0;
    for (int i = 1; i < 9; ++i) n = n << 8 | hdr[i];
    constexpr std::size_t kBuf = 256 << 10;
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kBuf);
    if (hdr[0] == 'U') {
      for (std::uint64_t got = 0; got < n;) {
        auto r = c->read({buf.get(), kBuf});
        if (!r) return;
        got += *r;
      }
      std::uint8_t ack = 'K';
      (void)c->write({&ack, 1});
    } else {
      std::memset(buf.get(), 0x5a, kBuf);
      for (std::uint64_t sent = 0; sent < n;) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(kBuf, n - sent));
        if (!c->write({buf.get(), k})) return;
        sent += k;
      }
    }
    // Wait for the client to close, so that nothing is cut short.
    while (c->read({buf.get(), kBuf})) {
    }
  });
}

// One transfer of n bytes over an open SOCKS connection, in the given direction.
base::Status transfer(const ConnPtr& c, bool upload, std::uint64_t n) {
  std::uint8_t hdr[9] = {static_cast<std::uint8_t>(upload ? 'U' : 'D')};
  for (int i = 8; i >= 1; --i) hdr[i] = static_cast<std::uint8_t>(n >> (8 * (8 - i)));
  TRY(c->write(hdr));
  constexpr std::size_t kBuf = 256 << 10;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kBuf);
  if (upload) {
    platform::crypto::randomBytes({buf.get(), kBuf});
    for (std::uint64_t sent = 0; sent < n;) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(kBuf, n - sent));
      TRY(c->write({buf.get(), k}));
      sent += k;
    }
    std::uint8_t ack;
    return platform::net::readFull(*c, {&ack, 1});
  }
  for (std::uint64_t got = 0; got < n;) got += TRY(c->read({buf.get(), kBuf}));
  return {};
}

// /proc figures of a process.
std::size_t statusField(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  while (f >> k) {
    if (k == key) {
      std::size_t v;
      f >> v;
      return v;
    }
  }
  return 0;
}
std::size_t rssKiB(pid_t pid) { return statusField(pid, "VmRSS:"); }
std::size_t threadsOf(pid_t pid) { return statusField(pid, "Threads:"); }
std::size_t mappingsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto at = s.rfind(')');
  std::istringstream in(s.substr(at + 2));
  std::string x;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> x;
    if (i == 14) ut = std::stoull(x);
    if (i == 15) st = std::stoull(x);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}


// One way to reach the bulk port: a SOCKS server and the processes that carry the bytes.
struct Path {
  std::string name, socks, target, args;
  std::vector<pid_t> pids;  // client side first, then bridge side
  std::vector<std::string> sides;
};

struct Sample {
  double mbs = 0;
  std::vector<double> cpuPerGiB;  // one per process of the path
};

// streams connections at once, n bytes in all, split evenly.
base::Result<Sample> measure(const Path& p, int streams, bool upload, std::uint64_t n) {
  std::vector<ConnPtr> conns;
  for (int i = 0; i < streams; ++i) {
    auto s = TRY(socks5Connect(p.socks, p.target, p.args));
    if (s.reply != 0) return base::fail(fmt::format("{}: SOCKS reply {}", p.name, s.reply));
    conns.push_back(s.conn);
  }
  std::vector<double> cpu0;
  for (pid_t pid : p.pids) cpu0.push_back(cpuSeconds(pid));
  std::atomic<int> failed{0};
  auto start = base::Clock::now();
  std::vector<base::Thread> ts;
  for (auto& c : conns) {
    ts.push_back(base::spawn([&, c] {
      if (!transfer(c, upload, n / static_cast<std::uint64_t>(streams))) ++failed;
    }).value());
  }
  for (auto& t : ts) t.join();
  double el = seconds(base::Clock::now() - start);
  Sample s;
  const double gib = static_cast<double>(n) / (1 << 30);
  for (std::size_t i = 0; i < p.pids.size(); ++i) s.cpuPerGiB.push_back((cpuSeconds(p.pids[i]) - cpu0[i]) / gib);
  for (auto& c : conns) (void)c->close();
  if (failed) return base::fail(fmt::format("{}: {} transfers failed", p.name, failed));
  s.mbs = static_cast<double>(n) / 1e6 / el;
  return s;
}

struct Spread {
  double median, low, high;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}
std::string show(const Spread& s, int digits) {
  return fmt::format("{:.{}f} [{:.{}f}-{:.{}f}]", s.median, digits, s.low, digits, s.high, digits);
}

// Random loopback port numbers that are free right now.
std::string freePort() {
  auto l = platform::net::listen("tcp", "127.0.0.1:0").value();
  std::string a = l->addr().text;
  (void)l->close();
  return a.substr(a.rfind(':') + 1);
}

int throughput(std::size_t mib, int runs, const std::vector<int>& streamCounts, bool loaded) {
  TempDir dir;
  auto port = startBulkPort();
  if (!port) return say(port.error().text()), 1;
  auto orport = (*port)->addr();
  auto z = startPair(binDir + "/zarn4proxy", "zarn4", dir, orport);
  auto p = startPair(binDir + "/zarn4proxy-passthrough", "passthrough", dir, orport);
  if (!z || !p) return say("cannot start: " + (z ? p.error().text() : z.error().text())), 1;

  std::vector<Path> paths;
  paths.push_back({"zarn4", z->socks, z->bridgeAddr,
                   "cert=" + z->args.substr(z->args.find("cert=") + 5, 70) + ";iat-mode=0",
                   {z->client->pid(), z->bridge->pid()}, {"client", "bridge"}});
  paths.push_back({"pass-through", p->socks, p->bridgeAddr, "", {p->client->pid(), p->bridge->pid()},
                   {"client", "bridge"}});

  // shadowsocks-libev, configured for loopback only.
  std::unique_ptr<Child> ssServer, ssLocal;
  {
    std::string sp = freePort(), lp = freePort();
    std::string cfg = dir.path + "/ss.json";
    std::ofstream(cfg) << fmt::format(
        R"({{"server":"127.0.0.1","server_port":{},"local_address":"127.0.0.1","local_port":{},)"
        R"("password":"bench-password","method":"chacha20-ietf-poly1305","timeout":60,"mode":"tcp_only"}})",
        sp, lp);
    std::ofstream(dir.path + "/loopback.acl")
        << "[outbound_block_list]\n0.0.0.0/8\n1.0.0.0/8\n2.0.0.0/7\n4.0.0.0/6\n8.0.0.0/5\n16.0.0.0/4\n"
           "32.0.0.0/3\n64.0.0.0/3\n96.0.0.0/4\n112.0.0.0/5\n120.0.0.0/6\n124.0.0.0/7\n126.0.0.0/8\n"
           "128.0.0.0/1\n";
    auto a = Child::start({.program = "/usr/bin/ss-server", .args = {"-c", cfg, "--acl", dir.path + "/loopback.acl"}});
    auto b = Child::start({.program = "/usr/bin/ss-local", .args = {"-c", cfg}});
    if (a && b) {
      ssServer = std::move(*a);
      ssLocal = std::move(*b);
      std::string socks = "127.0.0.1:" + lp;
      bool up = false;
      for (int i = 0; i < 200 && !up; ++i) {
        up = platform::net::dial("tcp", socks, base::deadlineIn(1s)).has_value();
        if (!up) base::Event().waitFor(10ms);
      }
      if (up) {
        paths.push_back({"shadowsocks-libev", socks, orport.toString(), "",
                         {ssLocal->pid(), ssServer->pid()}, {"ss-local", "ss-server"}});
      }
    }
    if (paths.size() < 3) say("  shadowsocks-libev did not start; its columns are left out");
  }

  const std::uint64_t n = static_cast<std::uint64_t>(mib) << 20;
  say(fmt::format("throughput: {} MiB per run, median [min-max] of {} runs, MB/s and CPU-s per GiB of "
                  "each side's process (from /proc/PID/stat)", mib, runs));
  for (int streams : streamCounts) {
    for (bool upload : {true, false}) {
      // Runs of the paths take turns, so a noisy moment hits them alike.
      std::vector<std::vector<Sample>> samples(paths.size());
      for (int r = 0; r < runs; ++r) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
          auto s = measure(paths[i], streams, upload, n);
          if (!s) return say("transfer failed: " + s.error().text()), 1;
          samples[i].push_back(*s);
        }
      }
      std::vector<Spread> mbs;
      say(fmt::format("  {} stream{}, {}:", streams, streams > 1 ? "s" : "", upload ? "upload" : "download"));
      for (std::size_t i = 0; i < paths.size(); ++i) {
        std::vector<double> v;
        for (auto& s : samples[i]) v.push_back(s.mbs);
        mbs.push_back(spread(v));
        std::string cpu;
        for (std::size_t k = 0; k < paths[i].pids.size(); ++k) {
          std::vector<double> c;
          for (auto& s : samples[i]) c.push_back(s.cpuPerGiB[k]);
          cpu += fmt::format(", {} {} CPU-s/GiB", paths[i].sides[k], show(spread(c), 2));
        }
        say(fmt::format("    {:<18} {} MB/s{}", paths[i].name, show(mbs.back(), 0), cpu));
      }
      // The speed goals hold for a machine with cores to spare; on a loaded one the many-stream
      // case must merely not collapse.
      say(fmt::format("    zarn4 / pass-through: {:.2f}x{}", mbs[0].median / mbs[1].median,
                      streams == 1 && !loaded ? " (goal >= 0.6x)" : ""));
      if (paths.size() > 2) {
        auto cpuRatio = [&](std::size_t k) {
          std::vector<double> a, b;
          for (auto& s : samples[0]) a.push_back(s.cpuPerGiB[k]);
          for (auto& s : samples[2]) b.push_back(s.cpuPerGiB[k]);
          return spread(a).median / spread(b).median;
        };
        say(fmt::format("    zarn4 / shadowsocks-libev: {:.2f}x the speed{}; CPU per GiB: "
                        "client {:.2f}x ss-local, bridge {:.2f}x ss-server (goal <= 1.0x)",
                        mbs[0].median / mbs[2].median,
                        loaded ? "" : streams >= 16 ? " (goal >= 8x)" : " (goal >= 1x)", cpuRatio(0), cpuRatio(1)));
      }
    }
  }
  return 0;
}

struct Bridge {
  std::unique_ptr<Child> child;
  std::string addr;
  std::shared_ptr<zarn4::transports::ClientFactory> factory;
  pt::Args args;
};

// A bridge's client side: what the handshake load's dials need.
base::Result<Bridge> bridgeAt(const std::string& addr, const std::string& cert, const std::string& stateDir) {
  Bridge b;
  b.addr = addr;
  b.args.Add("cert", cert);
  b.args.Add("iat-mode", "0");
  static zarn4::transports::zarn4::Transport transport;
  b.factory = TRY(transport.ClientFactory(stateDir));
  return b;
}

// cpus: the bridge runs on these cores only (a taskset list), so that it, not its clients,
// is what sets the handshake rate; the clients keep off them.
base::Result<Bridge> startBridge(const TempDir& dir, const platform::net::TcpAddr& orport,
                                 const std::string& program = "", const std::string& cpus = "") {
  const std::string bridge = program.empty() ? binDir + "/zarn4proxy" : program;
  auto child = TRY(Child::start({.program = cpus.empty() ? bridge : "/usr/bin/taskset",
                                 .args = cpus.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{"-c", cpus, bridge},
                              .env = serverEnv("zarn4", "zarn4-127.0.0.1:0", dir.sub("bridge"), orport)}));
  auto sm = TRY(child->waitFor("SMETHOD zarn4"));
  TRY(child->waitFor("SMETHODS DONE"));
  auto b = TRY(bridgeAt(sm.args.at(1), sm.args.at(2).substr(sm.args[2].find("cert=") + 5, 70), dir.path));
  b.child = std::move(child);
  return b;
}

base::Result<ConnPtr> dialZarn4(Bridge& b) {
  // As the host does: the arguments are parsed for each connection, which gives each its
  // own ephemeral key.
  auto args = TRY(b.factory->ParseArgs(b.args));
  return b.factory->Dial(
      "tcp", b.addr,
      [](const std::string& net, const std::string& addr) { return platform::net::dial(net, addr, base::deadlineIn(10s)); },
      args);
}

// ---- the floor of a bridge connection ----------------------------------------------------
// What the kernel alone costs a bridge for a connection like those of the handshake load: a
// relay that makes only the socket calls (accept, the handshake's read and reply, the
// daemon's connect, the two half-closes, the closes), event-polled on one thread per core,
// without any crypto. A bridge's CPU per handshake cannot go below this plus the computation.
// Loopback charges the receiving side's processing and wake-ups to the sender, so this floor
// is above what the same calls cost between two machines.

constexpr std::size_t kFloorHello = 4096;  // about a handshake each way, padding included

int noDelay(int fd) {
  int one = 1;
  if (fd >= 0) (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int tcpSocket(int flags = 0) { return noDelay(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0)); }

// A client's socket: a lost connection must not hold the load up for good.
int clientSocket() {
  int fd = tcpSocket();
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  if (fd >= 0) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

sockaddr_in inetAddr(const platform::net::TcpAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  (void)::inet_pton(AF_INET, a.ip.toString().c_str(), &sa.sin_addr);
  return sa;
}

struct FloorConn;
// One end of a connection, as epoll hands it back.
struct FloorEnd {
  FloorConn* conn;
  int fd = -1;
  bool ended = false;
};
struct FloorConn {
  FloorEnd client, daemon;
  std::size_t got = 0;
};

void floorLoop(int ln, sockaddr_in daemonAddr) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.ptr = nullptr;
  (void)::epoll_ctl(ep, EPOLL_CTL_ADD, ln, &lev);
  auto watch = [ep](FloorEnd& end) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &end;
    (void)::epoll_ctl(ep, EPOLL_CTL_ADD, end.fd, &e);
  };
  static const std::uint8_t reply[kFloorHello] = {};
  std::uint8_t buf[16384];
  epoll_event evs[256];
  for (;;) {
    int n = ::epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      auto* end = static_cast<FloorEnd*>(evs[i].data.ptr);
      if (!end) {
        for (int fd; (fd = noDelay(::accept4(ln, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC))) >= 0;) {
          auto* c = new FloorConn;
          c->client = {c, fd};
          c->daemon.conn = c;
          watch(c->client);
        }
        continue;
      }
      FloorConn* c = end->conn;
      ssize_t r = ::recv(end->fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r > 0) {
        if (end != &c->client || c->daemon.fd >= 0) continue;
        c->got += static_cast<std::size_t>(r);
        if (c->got < kFloorHello) continue;
        (void)::send(c->client.fd, reply, sizeof reply, MSG_NOSIGNAL);
        c->daemon.fd = tcpSocket(SOCK_NONBLOCK);
        (void)::connect(c->daemon.fd, reinterpret_cast<const sockaddr*>(&daemonAddr), sizeof daemonAddr);
        watch(c->daemon);
        continue;
      }
      // An end that has ended half-closes the other; once both have, the connection goes.
      (void)::epoll_ctl(ep, EPOLL_CTL_DEL, end->fd, nullptr);
      end->ended = true;
      FloorEnd& other = end == &c->client ? c->daemon : c->client;
      if (other.fd >= 0 && !other.ended) {
        (void)::shutdown(other.fd, SHUT_WR);
        continue;
      }
      ::close(c->client.fd);
      if (c->daemon.fd >= 0) ::close(c->daemon.fd);
      delete c;
    }
  }
}

int floorRelay(const std::string& orport) {
  auto daemon = platform::net::parseTcpAddr(orport);
  if (!daemon) return say("bad -orport"), 2;
  int ln = tcpSocket();
  sockaddr_in sa = inetAddr(*platform::net::parseTcpAddr("127.0.0.1:0"));
  socklen_t len = sizeof sa;
  if (ln < 0 || ::bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ln, 4096) != 0 ||
      ::getsockname(ln, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return say(fmt::format("floor relay: cannot listen: {}", std::strerror(errno))), 1;
  }
  (void)::fcntl(ln, F_SETFL, O_NONBLOCK);
  cpu_set_t set;
  const int threads = ::sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) ts.emplace_back(floorLoop, ln, inetAddr(*daemon));
  say(fmt::format("FLOOR 127.0.0.1:{} {}", ntohs(sa.sin_port), threads));
  for (auto& t : ts) t.join();
  return 0;
}

// The handshake load's connections without the handshake, at the rate the bridge served them
// (a faster one would run short of free local ports sooner): connect, a hello each way, close.
// Returns the relay's CPU per connection in microseconds, 0 if it could not run.
// cpus: on these cores only, as the bridge was.
double floorPerConnection(const platform::net::TcpAddr& orport, int clients, int secs, double pace, int& threads,
                          double& rate, const std::string& cpus) {
  std::vector<std::string> args = {"-bin", binDir, "-mode", "floor-relay", "-orport", orport.toString()};
  if (!cpus.empty()) args.insert(args.begin(), {"-c", cpus, binDir + "/zarn4-bench"});
  auto child = Child::start({.program = cpus.empty() ? binDir + "/zarn4-bench" : "/usr/bin/taskset", .args = args});
  if (!child) return say("  floor relay: " + child.error().text()), 0;
  auto line = (*child)->waitFor("FLOOR");
  if (!line || line->args.size() < 2) {
    return say("  floor relay: " + (line ? "no address" : line.error().text()) + " " + (*child)->stderrText()), 0;
  }
  threads = std::atoi(line->args[1].c_str());
  const sockaddr_in relay = inetAddr(*platform::net::parseTcpAddr(line->args[0]));
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<base::Thread> ts;
  double cpu0 = cpuSeconds((*child)->pid());
  const auto every = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(clients / pace));
  const auto start = base::Clock::now();
  for (int i = 0; i < clients; ++i) {
    ts.push_back(base::spawn([&] {
      static const std::uint8_t hello[kFloorHello] = {};
      std::uint8_t buf[kFloorHello];
      for (auto next = start; !stop; next += every) {
        std::this_thread::sleep_until(next);
        int fd = clientSocket();
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) == 0 &&
            ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello)) {
          std::size_t got = 0;
          for (ssize_t r; got < sizeof buf && (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(r);
          if (got == sizeof buf) ++done;
        }
        ::close(fd);
      }
    }).value());
  }
  base::Event().waitFor(std::chrono::seconds(secs));
  stop = true;
  for (auto& t : ts) t.join();
  double cpu = cpuSeconds((*child)->pid()) - cpu0;
  rate = static_cast<double>(done) / secs;
  return done ? cpu * 1e6 / static_cast<double>(done) : 0;
}

struct Load {
  std::uint64_t done = 0, failed = 0;
  double secs = 0;  // from the first dial to the last handshake's end
};

// clients threads that dial b and close, one handshake after another, for secs.
Load dialLoop(Bridge& b, int clients, int secs) {
  std::atomic<std::uint64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<base::Thread> ts;
  const auto start = base::Clock::now();
  for (int i = 0; i < clients; ++i) {
    ts.push_back(base::spawn([&] {
      while (!stop) {
        auto c = dialZarn4(b);
        if (c) {
          ++done;
          (void)(*c)->close();
        } else {
          ++failed;
        }
      }
    }).value());
  }
  base::Event().waitFor(std::chrono::seconds(secs));
  stop = true;
  for (auto& t : ts) t.join();
  return {done, failed, seconds(base::Clock::now() - start)};
}

// One process of a load spread over several, so that the clients' own handshakes do not set
// the rate the bridge is seen to reach.
int handshakeClients(const std::string& addr, const std::string& cert, int clients, int secs) {
  TempDir dir;
  auto b = bridgeAt(addr, cert, dir.path);
  if (!b) return say(b.error().text()), 1;
  say("READY");
  // Every process starts together, when the parent says so on stdin.
  std::string go;
  if (!std::getline(std::cin, go)) return 1;
  Load l = dialLoop(*b, clients, secs);
  say(fmt::format("LOAD {} {}", l.done, l.failed));
  return 0;
}

// clients concurrent handshakes on bridge b for secs, from procs processes (1: this one).
Load handshakeLoad(Bridge& b, int clients, int procs, int secs) {
  if (procs <= 1) return dialLoop(b, clients, secs);
  std::vector<std::unique_ptr<Child>> kids;
  const std::string cert = b.args.Get("cert").value_or("");
  for (int i = 0; i < procs; ++i) {
    const int mine = clients / procs + (i < clients % procs ? 1 : 0);
    if (mine == 0) continue;
    auto k = Child::start({.program = binDir + "/zarn4-bench",
                           .args = {"-bin", binDir, "-mode", "handshake-clients", "-bridge", b.addr, "-cert", cert,
                                    "-clients", std::to_string(mine), "-seconds", std::to_string(secs)}});
    if (!k) {
      say("  client process: " + k.error().text());
      continue;
    }
    if (auto r = (*k)->waitFor("READY"); !r) {
      say("  client process: " + r.error().text() + " " + (*k)->stderrText());
      continue;
    }
    kids.push_back(std::move(*k));
  }
  const auto start = base::Clock::now();
  for (auto& k : kids) (void)k->writeStdin("go\n");
  Load total;
  for (auto& k : kids) {
    auto r = k->waitFor("LOAD", std::chrono::seconds(secs + 30));
    if (!r || r->args.size() < 2) {
      say("  client process: no count " + k->stderrText());
      continue;
    }
    total.done += std::strtoull(r->args[0].c_str(), nullptr, 10);
    total.failed += std::strtoull(r->args[1].c_str(), nullptr, 10);
  }
  total.secs = seconds(base::Clock::now() - start);
  return total;
}

struct HandshakeRun {
  double rate = 0, usPerHandshake = 0;
};

HandshakeRun handshakeRun(const TempDir& dir, const std::string& program, const std::string& name, int clients,
                          int procs, int secs, double computationUs, const std::string& cpus) {
  auto port = startBulkPort();
  if (!port) return {};
  auto b = startBridge(dir, (*port)->addr(), program, cpus);
  if (!b) return say(b.error().text()), HandshakeRun{};
  double cpu0 = cpuSeconds(b->child->pid());
  Load l = handshakeLoad(*b, clients, procs, secs);
  const double el = l.secs;
  double cpu = cpuSeconds(b->child->pid()) - cpu0;
  HandshakeRun run{static_cast<double>(l.done) / el, l.done ? cpu * 1e6 / static_cast<double>(l.done) : 0.0};
  say(fmt::format("handshakes{}: {} concurrent clients in {} process(es) for {:.1f} s{}: {:.0f} completed "
                  "handshakes/s ({} failed); the bridge used {:.2f} CPU-s, {:.0f} us of bridge CPU per handshake",
                  name, clients, std::max(procs, 1), el, cpus.empty() ? "" : ", the bridge on cores " + cpus, run.rate,
                  l.failed, cpu, run.usPerHandshake));
  if (computationUs > 0 && l.done) {
    say(fmt::format("  {:.2f}x the handshake computation alone ({:.0f} us; goal <= 2x)",
                    run.usPerHandshake / computationUs, computationUs));
  }
  return run;
}

// Keeps this process and what it starts (the clients, the daemon's end) off the cores in
// list ("0,1" or "4-7"), which the bridge is to have to itself. False if that leaves none.
bool avoidCores(const std::string& list) {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    const std::size_t dash = item.find('-');
    const int lo = std::atoi(item.c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(item.c_str() + dash + 1);
    for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_CLR(c, &set);
    at = comma + 1;
  }
  return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

int handshakes(int clients, int procs, int secs, double computationUs, const std::string& other,
               const std::string& cpus) {
  if (!cpus.empty() && !avoidCores(cpus)) return say("-bridge-cpus leaves no core for the clients"), 2;
  TempDir dir;
  // Another bridge program under the same load, for the rate: first, so that this bridge's
  // figures and the floor after them are measured as they were without it.
  HandshakeRun was;
  if (!other.empty()) was = handshakeRun(dir, other, " (" + other + ")", clients, procs, secs, computationUs, cpus);
  if (!other.empty()) base::Event().waitFor(500ms);
  HandshakeRun run = handshakeRun(dir, "", "", clients, procs, secs, computationUs, cpus);
  if (run.rate == 0) return 1;
  if (was.rate > 0) {
    say(fmt::format("  this bridge / the other: {:.2f}x the handshakes per second (goal > 1x), {:.2f}x the CPU per "
                    "handshake",
                    run.rate / was.rate, run.usPerHandshake / was.usPerHandshake));
  }
  // The bridge went first, so that nothing of its run is left to load the machine, and the
  // floor has a daemon of its own: the closed connections to the first wait out their time
  // on its port, which would slow the kernel's choice of a free local port.
  base::Event().waitFor(500ms);
  auto floorPort = startBulkPort();
  if (!floorPort) return 1;
  int threads = 0;
  double rate = 0;
  if (double floor = floorPerConnection((*floorPort)->addr(), clients, secs, run.rate, threads, rate, cpus);
      floor > 0) {
    say(fmt::format("  floor: the same connections through an event-polled relay that only makes their socket "
                    "calls ({} threads, no crypto): {:.0f} us of CPU per connection ({:.0f}/s)",
                    threads, floor, rate));
    if (computationUs > 0) {
      say(fmt::format("  so a bridge here needs at least {:.2f}x the computation (floor + computation)",
                      (floor + computationUs) / computationUs));
      say(fmt::format("  bridge / (floor + computation): {:.2f}x (goal <= 1.15x)",
                      run.usPerHandshake / (floor + computationUs)));
    }
  }
  return 0;
}

// Holds every connection the bridge makes to the daemon, without a thread per connection.
struct Holder {
  platform::net::ListenerPtr ln;
  std::mutex mu;
  std::vector<ConnPtr> conns;
  std::atomic<std::size_t> count{0};
  base::Thread acceptor;
  ~Holder() {
    (void)ln->close();
    acceptor.join();
  }
  static std::unique_ptr<Holder> start() {
    auto h = std::make_unique<Holder>();
    h->ln = platform::net::listen("tcp", "127.0.0.1:0").value();
    h->acceptor = base::spawn([raw = h.get()] {
      for (;;) {
        auto c = raw->ln->accept();
        if (!c) return;
        std::lock_guard lk(raw->mu);
        raw->conns.push_back(*c);
        ++raw->count;
      }
    }).value();
    return h;
  }
};

using bench::openMany;

int conns(std::size_t n, int idleSecs) {
  TempDir dir;
  auto h = Holder::start();
  auto orport = platform::net::parseTcpAddr(h->ln->addr().text);
  if (!orport) return say("bad OR address"), 1;
  auto b = startBridge(dir, *orport);
  if (!b) return say(b.error().text()), 1;
  const pid_t pid = b->child->pid();
  {
    auto warm = dialZarn4(*b);
    if (!warm) return say(warm.error().text()), 1;
    (void)(*warm)->close();
  }
  base::Event().waitFor(500ms);
  std::size_t rss0 = rssKiB(pid), threads0 = threadsOf(pid), maps0 = mappingsOf(pid);

  auto start = base::Clock::now();
  std::size_t failed = 0;
  std::vector<ConnPtr> mine = openMany(n, [&] { return dialZarn4(*b); }, failed);
  std::size_t want = n - failed + 1;
  auto limit = base::Clock::now() + 60s;
  while (h->count < want && base::Clock::now() < limit) base::Event().waitFor(5ms);
  double el = seconds(base::Clock::now() - start);
  std::size_t est = h->count - 1;
  base::Event().waitFor(1s);
  std::size_t rss1 = rssKiB(pid), threads1 = threadsOf(pid), maps1 = mappingsOf(pid);
  const double perConn = est ? 1.0 / static_cast<double>(est) : 0.0;
  say(fmt::format("connections: {} established zarn4 connections ({} failed) in {:.2f} s ({:.0f}/s), "
                  "each relayed to the daemon", est, failed, el, static_cast<double>(est) / el));
  say(fmt::format("  bridge resident memory {} KiB -> {} KiB: {:.1f} KiB per connection (goal <= 24 KiB)", rss0,
                  rss1, static_cast<double>(rss1 - rss0) * perConn));
  // The cap on open files here (20,000 per process, two per relayed connection) sizes the
  // count; threads and mappings are what would cap it on a stock kernel instead.
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = ::sched_getaffinity(pid, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  say(fmt::format("  bridge threads {} -> {} (goal <= cores + 8 = {}); memory mappings {} -> {}: {:.2f} per "
                  "connection (goal <= 1)",
                  threads0, threads1, cores + 8, maps0, maps1,
                  static_cast<double>(maps1 > maps0 ? maps1 - maps0 : 0) * perConn));
  if (idleSecs > 0) {
    double c0 = cpuSeconds(pid);
    base::Event().waitFor(std::chrono::seconds(idleSecs));
    double cpu = cpuSeconds(pid) - c0;
    say(fmt::format("  idle for {} s with {} open connections: {:.3f} CPU-s ({:.2f}% of one core), RSS {} KiB", idleSecs,
                    est, cpu, 100 * cpu / idleSecs, rssKiB(pid)));
  }
  for (auto& c : mine) {
    if (c) (void)c->close();
  }
  return 0;
}

// The client program's side of n carried connections, the zarn4 client (on the loops) beside
// the pass-through transport's (a thread for each connection's dial and relay) in the same run.
int clientConns(std::size_t n) {
  TempDir dir;
  auto h = Holder::start();
  auto orport = platform::net::parseTcpAddr(h->ln->addr().text);
  if (!orport) return say("bad OR address"), 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  double growth[2] = {0, 0};
  const char* methods[2][2] = {{"zarn4proxy", "zarn4"}, {"zarn4proxy-passthrough", "passthrough"}};
  for (int m = 0; m < 2; ++m) {
    auto p = startPair(binDir + "/" + methods[m][0], methods[m][1], dir, *orport);
    if (!p) return say(p.error().text()), 1;
    const pid_t pid = p->client->pid();
    std::size_t held = h->count;
    {
      auto warm = socks5Connect(p->socks, p->bridgeAddr, p->args);
      if (!warm || warm->reply != 0) return say("cannot open a connection"), 1;
      (void)warm->conn->close();
    }
    base::Event().waitFor(500ms);
    const std::size_t rss0 = rssKiB(pid), threads0 = threadsOf(pid), maps0 = mappingsOf(pid);
    auto start = base::Clock::now();
    std::size_t failed = 0;
    std::vector<ConnPtr> mine = openMany(n, [&]() -> base::Result<ConnPtr> {
      auto c = TRY(socks5Connect(p->socks, p->bridgeAddr, p->args, 30s));
      if (c.reply != 0) return base::fail("refused");
      return c.conn;
    }, failed);
    const std::size_t want = held + 1 + n - failed;
    for (auto limit = base::Clock::now() + 60s; h->count < want && base::Clock::now() < limit;) {
      base::Event().waitFor(5ms);
    }
    const double el = seconds(base::Clock::now() - start);
    base::Event().waitFor(1s);
    const std::size_t rss1 = rssKiB(pid), threads1 = threadsOf(pid), maps1 = mappingsOf(pid);
    const double perConn = 1.0 / static_cast<double>(std::max<std::size_t>(1, n - failed));
    growth[m] = static_cast<double>(threads1 > threads0 ? threads1 - threads0 : 0) * perConn;
    say(fmt::format("client-conns, {}: {} carried connections ({} failed) in {:.2f} s; client threads {} -> {} "
                    "(goal <= cores + 8 = {}), memory mappings {} -> {}, resident {} -> {} KiB ({:.1f} KiB per "
                    "connection)",
                    methods[m][1], n - failed, failed, el, threads0, threads1, cores + 8, maps0, maps1, rss0,
                    rss1, static_cast<double>(rss1 > rss0 ? rss1 - rss0 : 0) * perConn));
    for (auto& c : mine) {
      if (c) (void)c->close();
    }
  }
  say(fmt::format("  client threads per connection: zarn4 {:.3f}, pass-through (threads) {:.3f}", growth[0],
                  growth[1]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("zarn4-bench");
  auto* bin = flags.String("bin", "", "directory of the built programs (required)");
  auto* mode = flags.String("mode", "throughput", "throughput | handshakes | conns | client-conns | floor-relay | handshake-clients");
  auto* mib = flags.Int("mib", 512, "throughput: MiB per transfer");
  auto* runs = flags.Int("runs", 5, "throughput: runs of each case");
  auto* streams = flags.String("streams", "1,4,16", "throughput: comma-separated stream counts");
  auto* loaded = flags.Bool("loaded", false, "throughput: the machine is loaded (no speed goals shown)");
  auto* clients = flags.Int("clients", 16, "handshakes: concurrent clients");
  auto* secs = flags.Int("seconds", 5, "handshakes: duration; conns: idle time measured");
  auto* n = flags.Int("n", 8000, "conns, client-conns: connections to open");
  auto* orport = flags.String("orport", "", "floor-relay: the daemon's address");
  auto* computation = flags.String("computation-us", "0", "handshakes: CPU microseconds of one handshake's computation");
  auto* procs = flags.Int("client-procs", 1, "handshakes: processes the clients are spread over");
  auto* other = flags.String("other-bridge", "", "handshakes: another bridge program measured under the same load");
  auto* cpus = flags.String("bridge-cpus", "", "handshakes: cores the bridges run on (a taskset list), e.g. 0,1");
  auto* bridgeAddr = flags.String("bridge", "", "handshake-clients: the bridge's address");
  auto* cert = flags.String("cert", "", "handshake-clients: the bridge's cert");
  switch (flags.parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::Outcome::help: return 0;
    case base::FlagSet::Outcome::error: return 2;
    case base::FlagSet::Outcome::ok: break;
  }
  binDir = *bin;
  if (binDir.empty()) return say("need -bin"), 2;
  if (*mode == "throughput") {
    std::vector<int> counts;
    for (std::size_t at = 0; at <= streams->size();) {
      std::size_t comma = std::min(streams->find(',', at), streams->size());
      counts.push_back(std::max(1, std::atoi(streams->substr(at, comma - at).c_str())));
      at = comma + 1;
    }
    return throughput(static_cast<std::size_t>(*mib), static_cast<int>(*runs), counts, *loaded);
  }
  if (*mode == "handshakes") {
    return handshakes(static_cast<int>(*clients), static_cast<int>(*procs), static_cast<int>(*secs),
                      std::atof(computation->c_str()), *other, *cpus);
  }
  if (*mode == "handshake-clients") {
    return handshakeClients(*bridgeAddr, *cert, static_cast<int>(*clients), static_cast<int>(*secs));
  }
  if (*mode == "floor-relay") return floorRelay(*orport);
  if (*mode == "conns") return conns(static_cast<std::size_t>(*n), static_cast<int>(*secs));
  if (*mode == "client-conns") return clientConns(static_cast<std::size_t>(*n));
  return say("unknown mode " + *mode), 2;
}
