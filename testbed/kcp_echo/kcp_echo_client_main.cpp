// kcp-echo-client HOST:PORT BYTES
// Opens the client's KCP session (conversation number at random, MTU 1400, stream mode,
// windows of 65535, no-delay off, 10 ms updates) and multiplexer session over UDP to
// HOST:PORT, one stream, writes BYTES of reproducible data while reading the echo back and
// comparing it. Prints the throughput; exits 0 only when every byte came back equal.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kcp-echo-client HOST:PORT BYTES\n");
    return 2;
  }
  std::uint64_t total = 0;
  try {
    total = std::stoull(argv[2]);
  } catch (...) {
    std::fprintf(stderr, "kcp-echo-client: BYTES must be a number\n");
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
  auto st = sess->openStream();
  if (!st) return fail(st.error().text());
  auto stream = *st;

  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> writeFailed{false};
  auto spawned = base::spawn([&] {
    base::Bytes chunk(64 * 1024);
    for (std::uint64_t off = 0; off < total;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - off));
      testbed::kcp_echo::fillPattern(off, base::MutByteSpan(chunk.data(), n));
      if (!stream->write(base::ByteSpan(chunk.data(), n))) {
        writeFailed = true;
        return;
      }
      off += n;
    }
  });
  if (!spawned) return fail(spawned.error().text());
  base::Thread writer = std::move(*spawned);
  base::Bytes buf(64 * 1024);
  std::uint64_t got = 0;
  std::string problem;
  while (got < total) {
    // Give up after 30 s without a byte.
    (void)stream->setReadDeadline(base::deadlineIn(30s));
    auto n = stream->read(buf);
    if (!n) {
      problem = "read after " + std::to_string(got) + " bytes: " + n.error().text();
      break;
    }
    if (!testbed::kcp_echo::matchesPattern(got, base::ByteSpan(buf.data(), *n))) {
      problem =
          "echo differs within bytes " + std::to_string(got) + ".." + std::to_string(got + *n);
      break;
    }
    got += *n;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)stream->close();
  (void)sess->close();  // closes the KCP session, and that the socket; the writer wakes
  writer.join();
  if (!problem.empty()) return fail(problem);
  if (writeFailed) return fail("write failed");
  std::printf("kcp-echo-client: %llu bytes echoed in %.3f s, %.2f MB/s\n",
              static_cast<unsigned long long>(got), secs, secs > 0 ? got / secs / 1e6 : 0.0);
  return 0;
}
