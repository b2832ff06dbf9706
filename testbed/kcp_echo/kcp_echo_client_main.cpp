// kcp-echo-client HOST:PORT BYTES [STREAMS]
// Opens the client's KCP session (conversation number at random, MTU 1400, stream mode,
// windows of 65535, no-delay off, 10 ms updates) and multiplexer session over UDP to
// HOST:PORT, STREAMS streams (1 by default) sharing BYTES, writes reproducible data on each
// while reading the echo back and comparing it. Prints the throughput and the CPU time of the
// process; exits 0 only when every byte came back equal.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/kcp/conn.hpp"
#include "platform/mux/mux.hpp"
#include "platform/net/tcp.hpp"
#include "platform/net/udp.hpp"
#include "testbed/kcp_echo/echo.hpp"

namespace {

namespace net = platform::net;
using namespace std::chrono_literals;

int fail(const std::string& what) {
  std::fprintf(stderr, "kcp-echo-client: %s\n", what.c_str());
  return 1;
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Each stream carries its own stretch of the pattern.
constexpr std::uint64_t kStreamStride = std::uint64_t{1} << 40;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: kcp-echo-client HOST:PORT BYTES [STREAMS]\n");
    return 2;
  }
  std::uint64_t total = 0;
  unsigned long streams = 1;
  try {
    total = std::stoull(argv[2]);
    if (argc == 4) streams = std::stoul(argv[3]);
  } catch (...) {
    std::fprintf(stderr, "kcp-echo-client: BYTES and STREAMS must be numbers\n");
    return 2;
  }
  if (streams < 1 || streams > 64) {
    std::fprintf(stderr, "kcp-echo-client: STREAMS must be 1 to 64\n");
    return 2;
  }
  auto hp = net::splitHostPort(argv[1]);
  if (!hp) return fail(hp.error().text());
  auto port = net::parsePort(hp->port);
  if (!port) return fail(port.error().text());
  auto ips = net::lookupHost(hp->host);
  if (!ips) return fail(ips.error().text());
  net::TcpAddr remote{ips->front(), *port};
  auto pc = net::listenPacket(remote.ip.isV4() ? "udp4" : "udp6", ":0");
  if (!pc) return fail(pc.error().text());

  std::uint8_t convBytes[4];
  platform::crypto::randomBytes(convBytes);
  std::uint32_t conv = convBytes[0] | convBytes[1] << 8 | convBytes[2] << 16 |
                       static_cast<std::uint32_t>(convBytes[3]) << 24;
  platform::kcp::Options opts;
  opts.ownLink = true;
  opts.remoteAddr = {"udp", remote.toString()};
  auto kcp = platform::kcp::KcpConn::dial(*pc, conv, opts);
  if (!kcp) return fail(kcp.error().text());
  auto muxed = platform::mux::Session::client(*kcp);
  if (!muxed) return fail(muxed.error().text());
  auto sess = *muxed;
  std::vector<std::shared_ptr<platform::net::Conn>> opened;
  for (unsigned long i = 0; i < streams; ++i) {
    auto st = sess->openStream();
    if (!st) return fail(st.error().text());
    opened.push_back(*st);
  }

  const std::uint64_t per = total / streams;
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> writeFailed{false};
  std::mutex mu;
  std::string problem;
  std::vector<base::Thread> threads;
  auto writeStream = [&](std::size_t i) {
    base::Bytes chunk(64 * 1024);
    std::uint64_t from = i * kStreamStride;
    for (std::uint64_t off = 0; off < per;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), per - off));
      testbed::kcp_echo::fillPattern(from + off, base::MutByteSpan(chunk.data(), n));
      if (!opened[i]->write(base::ByteSpan(chunk.data(), n))) {
        writeFailed = true;
        return;
      }
      off += n;
    }
  };
  auto readStream = [&](std::size_t i) {
    base::Bytes buf(64 * 1024);
    std::uint64_t from = i * kStreamStride, got = 0;
    std::string why;
    while (got < per) {
      // Give up after 30 s without a byte.
      (void)opened[i]->setReadDeadline(base::deadlineIn(30s));
      auto n = opened[i]->read(buf);
      if (!n) {
        why = "read after " + std::to_string(got) + " bytes: " + n.error().text();
        break;
      }
      if (!testbed::kcp_echo::matchesPattern(from + got, base::ByteSpan(buf.data(), *n))) {
        why = "echo differs within bytes " + std::to_string(got) + ".." +
              std::to_string(got + *n);
        break;
      }
      got += *n;
    }
    if (!why.empty()) {
      std::lock_guard lk(mu);
      if (problem.empty()) problem = why;
      // The rest cannot finish either: end them now.
      (void)sess->close();
    }
  };
  for (std::size_t i = 0; i < streams; ++i) {
    for (bool writing : {true, false}) {
      auto t = base::spawn([&, i, writing] { writing ? writeStream(i) : readStream(i); });
      if (!t) {
        (void)sess->close();
        for (auto& th : threads) th.join();
        return fail(t.error().text());
      }
      threads.push_back(std::move(*t));
    }
  }
  // Readers end on their own; writers end when their bytes are written or the session closes.
  for (std::size_t i = 1; i < threads.size(); i += 2) threads[i].join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::uint64_t resent = (*kcp)->retransmissions(), early = (*kcp)->earlyRetransmissions();
  for (auto& st : opened) (void)st->close();
  (void)sess->close();  // closes the KCP session, and that the socket; the writers wake
  for (std::size_t i = 0; i < threads.size(); i += 2) threads[i].join();
  if (!problem.empty()) return fail(problem);
  if (writeFailed) return fail("write failed");
  std::uint64_t got = per * streams;
  std::printf(
      "kcp-echo-client: %llu bytes echoed in %.3f s, %.2f MB/s, cpu %.3f s, resent %llu (%llu "
      "early)\n",
      static_cast<unsigned long long>(got), secs, secs > 0 ? got / secs / 1e6 : 0.0, cpuSeconds(),
      static_cast<unsigned long long>(resent), static_cast<unsigned long long>(early));
  return 0;
}
