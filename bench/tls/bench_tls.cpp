// The TLS client against openssl s_server (TLS 1.3, X25519, an ECDSA P-256 certificate), beside
// a small client on libssl doing the same in the same run: full handshakes per second, and a
// 1 GiB download through the record layer (AES-128-GCM). "vs_libssl" is our rate over
// libssl's; both verify the certificate and the name.

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/net/tcp.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "platform/tls/conn.hpp"
#include "tests/support/peer_config.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testbed::kelvo::Child;
// 1,073,741,824 bytes, the size of the file that `truncate -s 1G` makes, so a shorter download
// means that the transfer was cut off.
constexpr std::size_t kBulk = std::size_t{1} << 30;

// Owns the s_server process and its scratch directory. The child goes first on destruction,
// because it runs inside that directory and serves files from it; the empty check keeps remove_all
// off a directory that was never made.
struct Server {
  std::string dir;
  std::unique_ptr<Child> child;
  std::uint16_t port = 0;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  ~Server() {
    child.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::string run(const std::string& script) {
  auto c = Child::start({.program = "/bin/sh", .args = {"-c", script}, .env = tests::support::peerEnv()});
  if (!c) return "start failed";
  (*c)->closeStdin();
  auto st = (*c)->wait(std::chrono::seconds(60));
  return st && st->code == 0 ? "" : (*c)->stderrText();
}

// s_server -WWW in a directory holding the certificate and a sparse 1 GiB file.
Server& server() {
  static Server v;
  static const bool ready = [] {
    char t[] = "/tmp/zarn4-bench-tls-XXXXXX";
    v.dir = mkdtemp(t) ? t : "";
    std::string err = run("set -e; cd " + v.dir + R"(
openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -days 30 -subj /CN=ca \
  -keyout ca.key -out ca.crt -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj /CN=peer.test -keyout ec.key -out ec.csr 2>/dev/null
printf 'subjectAltName=DNS:peer.test\nextendedKeyUsage=serverAuth\n' > ext
openssl x509 -req -in ec.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile ext -out ec.crt 2>/dev/null
truncate -s 1G big
)");
    if (!err.empty()) std::fprintf(stderr, "PKI: %s\n", err.c_str());
    auto ln = platform::net::listen("tcp", "127.0.0.1:0");
    v.port = static_cast<std::uint16_t>(std::stoi((*ln)->addr().text.substr(10)));
    (void)(*ln)->close();
    auto c = Child::start({.program = "/bin/sh",
                           .args = {"-c", "cd " + v.dir + " && exec openssl s_server -accept " + v.addr() +
                                              " -WWW -quiet -tls1_3 -groups X25519 -num_tickets 0 -cert ec.crt -key ec.key"},
                           .env = tests::support::peerEnv()});
    v.child = std::move(*c);
    for (int i = 0; i < 500; ++i) {
      if (auto conn = platform::net::dial("tcp", v.addr())) {
        (void)(*conn)->close();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    setenv("SSL_CERT_FILE", (v.dir + "/ca.crt").c_str(), 1);
    return true;
  }();
  (void)ready;
  return v;
}

// ---- ours ----

std::shared_ptr<platform::tls::UConn> ours() {
  auto tcp = platform::net::dial("tcp", server().addr());
  if (!tcp) return nullptr;
  platform::tls::Config cfg;
  cfg.serverName = "peer.test";
  auto c = platform::tls::UConn::make(*tcp, *platform::tls::clientHelloIDByName("hellochrome_83"), cfg);
  if (!c || !(*c)->handshake()) return nullptr;
  return *c;
}

// HTTP/1.0 has the server close after the file, and that ends the read loop. A read error ends it
// the same way, so the caller has to judge the result by its byte count.
std::size_t oursBulk() {
  auto c = ours();
  if (!c || !c->write(base::asBytes("GET /big HTTP/1.0\r\n\r\n"))) return 0;
  static std::vector<std::uint8_t> buf(1 << 16);
  std::size_t total = 0;
  for (;;) {
    auto n = c->read(buf);
    if (!n) break;
    total += *n;
  }
  (void)c->close();
  return total;
}

// ---- libssl ----

SSL_CTX* libsslCtx() {
  // Built once and shared by all libssl connections, so loading the CA is not charged to each
  // handshake. Session caching is off to keep the handshakes full, as on our side.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(c, "X25519");
    SSL_CTX_load_verify_locations(c, (server().dir + "/ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return ctx;
}

// Holds the SSL object and a second descriptor of the same socket. The descriptor given to
// SSL_set_fd is not closed by SSL_free, so callers fetch it first, free the SSL, null the pointer
// against a second free here, and then close it.
struct LibsslConn {
  platform::net::ConnPtr tcp;
  SSL* ssl = nullptr;
  ~LibsslConn() {
    if (ssl) SSL_free(ssl);
    if (tcp) (void)tcp->close();
  }
};


std::unique_ptr<LibsslConn> libssl() {
  auto c = std::make_unique<LibsslConn>();
  // libssl wants a socket of its own.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server().port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return nullptr;
  }
  c->tcp = platform::net::adoptTcpSocket(::dup(fd));
  c->ssl = SSL_new(libsslCtx());
  SSL_set_fd(c->ssl, fd);
  // The first call only sends the name as SNI; the second makes certificate verification check it.
  // Both must come before SSL_connect.
  SSL_set_tlsext_host_name(c->ssl, "peer.test");
  SSL_set1_host(c->ssl, "peer.test");
  if (SSL_connect(c->ssl) != 1) return nullptr;
  return c;
}

std::size_t libsslBulk() {
  auto c = libssl();
  if (!c) return 0;
  const char req[] = "GET /big HTTP/1.0\r\n\r\n";
  // `sizeof req` is 22 with the terminating NUL, so 21 bytes go out.
  SSL_write(c->ssl, req, sizeof req - 1);
  static std::vector<std::uint8_t> buf(1 << 16);
  std::size_t total = 0;
  for (;;) {
    int n = SSL_read(c->ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  int fd = SSL_get_fd(c->ssl);
  SSL_free(c->ssl);
  c->ssl = nullptr;
  ::close(fd);
  return total;
}

template <class F>
double ratePerSecond(F&& one, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) one();
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Handshake(benchmark::State& state) {
  // Certificates and server startup are done here, outside the timed sections.
  server();
  // Warm both up, then time libssl over a fixed batch right before ours.
  for (int i = 0; i < 20; ++i) {
    (void)ours();
    (void)libssl();
  }
  // Batches of 50 alternate; each side's total time counts.
  std::size_t failures = 0;
  Clock::duration mineTime{}, theirsTime{};
  int rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < 50; ++i) {
      auto c = libssl();
      if (!c) {
        ++failures;
        continue;
      }
      // SSL_get_fd needs a live SSL object, so the descriptor is read before SSL_free. Teardown
      // lies inside the timed section, as close() does for our side.
      int fd = SSL_get_fd(c->ssl);
      SSL_free(c->ssl);
      c->ssl = nullptr;
      ::close(fd);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < 50; ++i) {
      auto c = ours();
      if (!c) ++failures;
      else (void)c->close();
    }
    auto t2 = Clock::now();
    theirsTime += t1 - t0;
    mineTime += t2 - t1;
    ++rounds;
  }
  // Every attempt counts, so these are handshake rates only when failures is 0. With 8 rounds each
  // side makes 400 attempts; 0.5 s in total would give 800 per second.
  const double mine = 50.0 * rounds / std::chrono::duration<double>(mineTime).count();
  const double theirs = 50.0 * rounds / std::chrono::duration<double>(theirsTime).count();
  state.counters["per_s"] = mine;
  state.counters["libssl_per_s"] = theirs;
  state.counters["vs_libssl"] = mine / theirs;
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_Handshake)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_Bulk1GiB(benchmark::State& state) {
  server();
  // Turns alternate and the best of each counts, so that a busy machine hurts both alike.
  double mineMBs = 0, theirsMBs = 0;
  std::size_t short_ = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::size_t a = libsslBulk();
    auto t1 = Clock::now();
    std::size_t b = oursBulk();
    auto t2 = Clock::now();
    // The reply can carry HTTP headers besides the file, so a complete download may exceed kBulk;
    // only a smaller count is short.
    if (a < kBulk || b < kBulk) ++short_;
    // MB means 10^6 bytes: 1 GiB in 2 s is about 537 MB/s. Connecting and the handshake are part
    // of the time.
    theirsMBs = std::max(theirsMBs, static_cast<double>(a) / 1e6 / std::chrono::duration<double>(t1 - t0).count());
    mineMBs = std::max(mineMBs, static_cast<double>(b) / 1e6 / std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["MB_per_s"] = mineMBs;
  state.counters["libssl_MB_per_s"] = theirsMBs;
  state.counters["vs_libssl"] = mineMBs / theirsMBs;
  state.counters["short_reads"] = static_cast<double>(short_);
}
BENCHMARK(BM_Bulk1GiB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
