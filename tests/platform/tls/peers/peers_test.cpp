#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <thread>

#include "platform/net/tcp.hpp"
#include "tests/platform/tls/peers/peers.hpp"
#include "platform/tls/conn.hpp"

using namespace tests::tlspeers;
using tests::support::gnutlsServes;
using tests::support::opensslServes;
using namespace platform::tls;

namespace {

class TlsPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pki().dir.empty()) << "test PKI could not be made";
    setenv("SSL_CERT_FILE", pki().path("ca.crt").c_str(), 1);
  }
};

// In-process connection to addr; the echo of line checked against the -rev server.
base::Result<std::shared_ptr<UConn>> connect(const std::string& addr, ClientHelloID id, Config cfg = {}) {
  auto tcp = TRY(platform::net::dial("tcp", addr, base::deadlineIn(std::chrono::seconds(10))));
  if (cfg.serverName.empty()) cfg.serverName = "peer.test";
  auto c = TRY(UConn::make(tcp, std::move(id), std::move(cfg)));
  TRY(c->handshake(base::deadlineIn(std::chrono::seconds(10))));
  return c;
}

base::Result<std::string> readLine(UConn& c) {
  std::string got;
  (void)c.setReadDeadline(base::deadlineIn(std::chrono::seconds(10)));
  while (got.empty() || got.back() != '\n') {
    std::uint8_t b[256];
    auto n = TRY(c.read(b));
    got.append(reinterpret_cast<char*>(b), *&n);
    if (got.size() > 1 << 20) return base::fail("line too long");
  }
  return got;
}

base::Status expectEcho(UConn& c, const std::string& line) {
  TRY(c.write(base::asBytes(line + "\n")));
  std::string got = TRY(readLine(c));
  std::string want(line.rbegin(), line.rend());
  if (got != want + "\n") return base::fail("echo mismatch: got '" + got + "'");
  return {};
}

ClientHelloID id(const char* name) { return *clientHelloIDByName(name); }

// The PKI lives as long as the test process.
struct PkiCleanup : ::testing::Environment {
  void TearDown() override {
    if (!pki().dir.empty()) std::filesystem::remove_all(pki().dir);
  }
};
const auto* const kPkiCleanup = ::testing::AddGlobalTestEnvironment(new PkiCleanup);

}  // namespace

// Every fingerprint completes a handshake through tls-dial and echoes bytes; the server
// offers both TLS versions and RSA and ECDSA certificates.
TEST_F(TlsPeers, EveryFingerprintHandshakesAndEchoes) {
  auto server = sServer("rsa+ec", {"-alpn", "h2,http/1.1"});
  ASSERT_TRUE(server) << server.error().text();
  for (const char* fp : {"hellochrome_58", "hellochrome_62", "hellochrome_70", "hellochrome_72", "hellochrome_83",
                         "hellofirefox_55", "hellofirefox_56", "hellofirefox_63", "hellofirefix_65",
                         "helloios_11_1", "helloios_12_1", "hellorandomized", "hellorandomizedalpn",
                         "hellorandomizednoalpn"}) {
    SCOPED_TRACE(fp);
    auto d = tlsDial({"-fingerprint", fp, "-servername", "peer.test", "-linger", "10", server->addr()},
                     "hello " + std::string(fp) + "\n", pki().path("ca.crt"));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->code, 0) << d->err;
    std::string want = std::string(fp);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(d->out, want + " olleh\n") << d->err;
    EXPECT_NE(d->err.find("tls-dial: version TLS 1."), std::string::npos) << d->err;
  }
}

// Versions, certificate kinds and suites, each negotiated as asked.
TEST_F(TlsPeers, OpenSslServerVersionsCertificatesAndSuites) {
  struct Case {
    const char* cert;
    std::vector<std::string> args;
    const char* fingerprint;
    std::uint16_t version, suite;
  };
  const std::vector<Case> cases = {
      {"rsa", {"-tls1_3"}, "hellochrome_83", kVersion13, 0x1301},
      {"ec256", {"-tls1_3"}, "hellochrome_83", kVersion13, 0x1301},
      {"ec384", {"-tls1_3"}, "hellofirefix_65", kVersion13, 0x1301},
      {"rsa", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "hellochrome_70", kVersion13, 0x1302},
      {"rsa", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "hellochrome_70", kVersion13, 0x1303},
      {"rsa", {"-tls1_2"}, "hellochrome_83", kVersion12, 0xc02f},
      {"rsa+ec", {"-tls1_2"}, "hellochrome_83", kVersion12, 0xc02b},
      {"ec256", {"-tls1_2"}, "hellochrome_83", kVersion12, 0xc02b},
      {"ec384", {"-tls1_2"}, "helloios_12_1", kVersion12, 0xc02c},
      {"rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, "hellochrome_58", kVersion12, 0xc030},
      {"rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, "hellochrome_58", kVersion12, 0xcca8},
      {"ec256", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, "hellochrome_58", kVersion12, 0xcca9},
      {"rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, "hellochrome_58", kVersion12, 0xc013},
      {"rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"}, "helloios_12_1", kVersion12, 0xc028},
      {"rsa", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, "hellochrome_58", kVersion12, 0x009c},
      {"rsa", {"-tls1_2", "-cipher", "AES256-SHA256"}, "helloios_12_1", kVersion12, 0x003d},
      {"ec256", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"}, "helloios_11_1", kVersion12, 0xc024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.fingerprint + " " + std::to_string(c.suite));
    auto server = sServer(c.cert, c.args);
    ASSERT_TRUE(server) << server.error().text();
    auto conn = connect(server->addr(), id(c.fingerprint));
    ASSERT_TRUE(conn) << conn.error().text() << "\n" << server->child->stderrText();
    auto st = (*conn)->connectionState();
    EXPECT_EQ(st.version, c.version);
    EXPECT_EQ(st.cipherSuite, c.suite);
    EXPECT_FALSE(st.verifiedChains.empty());
    EXPECT_TRUE(expectEcho(**conn, "bytes both ways"));
    (void)(*conn)->close();
  }
}

// A finite-field DHE suite: from openssl s_server where this libssl has one, else from gnutls-serv.
TEST_F(TlsPeers, DheRsaSuite) {
  if (opensslServes("DHE-RSA-AES128-SHA")) {
    auto server = sServer("rsa", {"-tls1_2", "-cipher", "DHE-RSA-AES128-SHA"});
    ASSERT_TRUE(server) << server.error().text();
    auto conn = connect(server->addr(), id("hellofirefox_55"));
    ASSERT_TRUE(conn) << conn.error().text() << "\n" << server->child->stderrText();
    EXPECT_EQ((*conn)->connectionState().version, kVersion12);
    EXPECT_EQ((*conn)->connectionState().cipherSuite, 0x0033);
    EXPECT_TRUE(expectEcho(**conn, "bytes both ways"));
    return;
  }
  const std::string prio = "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+DHE-RSA:-CIPHER-ALL:+AES-128-CBC:-MAC-ALL:+SHA1";
  if (!gnutlsServes(prio)) GTEST_SKIP() << "neither openssl nor gnutls-serv on this machine serves DHE-RSA-AES128-SHA";
  auto child = gnutlsServ(prio, "rsa");
  ASSERT_TRUE(child) << child.error().text();
  auto d = tlsDial({"-fingerprint", "hellofirefox_55", "-servername", "peer.test", "-linger", "10", "127.0.0.1:5556"},
                   "echo with DHE\n", pki().path("ca.crt"), inNamespaceOf(**child));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->code, 0) << d->err;
  EXPECT_EQ(d->out, "echo with DHE\n") << d->err;
  EXPECT_NE(d->err.find("TLS 1.2, cipher suite TLS_DHE_RSA_WITH_AES_128_CBC_SHA,"), std::string::npos) << d->err;
}

// A server that prefers a group we sent no share for asks again; Ed25519 needs a
// hello description that offers it; ALPN h2 is reported. (The server serves one connection at a
// time, so each is closed before the next.)
TEST_F(TlsPeers, HelloRetryEd25519AndAlpn) {
  {
    auto server = sServer("ec256", {"-tls1_3", "-groups", "P-384"});
    ASSERT_TRUE(server);
    auto conn = connect(server->addr(), id("hellochrome_70"));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ((*conn)->connectionState().group, kP384);
    EXPECT_TRUE(expectEcho(**conn, "after a retry"));
  }
  {
    auto server = sServer("ed25519", {"-tls1_3"});
    ASSERT_TRUE(server);
    ClientHelloSpec spec = *fixedSpec({"Chrome", "83", {}});
    for (Extension& e : spec.extensions)
      if (e.kind == Ext::signature_algorithms) e.values.push_back(0x0807);
    Config cfg;
    cfg.customSpec = spec;
    auto conn = connect(server->addr(), ClientHelloID{"Custom", "ed25519", {}}, cfg);
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE(expectEcho(**conn, "signed with ed25519"));
    (void)(*conn)->close();
    // Without the scheme the same server has nothing to sign with.
    auto refused = connect(server->addr(), id("hellochrome_83"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "remote error: tls: handshake failure");
  }
  {
    auto server = sServer("rsa", {"-alpn", "h2,http/1.1"});
    ASSERT_TRUE(server);
    auto conn = connect(server->addr(), id("hellochrome_83"));
    ASSERT_TRUE(conn);
    EXPECT_EQ((*conn)->connectionState().negotiatedProtocol, "h2");
    (void)(*conn)->close();
    Config only11;
    only11.alpn = {"http/1.1"};
    auto c11 = connect(server->addr(), id("hellochrome_83"), only11);
    ASSERT_TRUE(c11);
    EXPECT_EQ((*c11)->connectionState().negotiatedProtocol, "http/1.1");
  }
}

// TLS 1.2 tickets are resumed through the session_ticket extension; TLS 1.3 tickets are kept;
// key updates work both ways.
TEST_F(TlsPeers, ResumptionTicketsAndKeyUpdate) {
  {
    auto server = sServer("ec256", {"-tls1_2"});
    ASSERT_TRUE(server);
    SessionCache cache;
    Config cfg;
    cfg.sessionCache = &cache;
    std::vector<std::vector<base::Bytes>> seen;
    cfg.verifyPeerCertificate = [&](const std::vector<std::vector<base::Bytes>>& chains) {
      seen = chains;
      return base::Status{};
    };
    auto first = connect(server->addr(), id("hellochrome_58"), cfg);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE((*first)->connectionState().didResume);
    EXPECT_TRUE(expectEcho(**first, "first"));
    (void)(*first)->close();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size(), 2u);  // leaf and CA
    seen.clear();
    auto second = connect(server->addr(), id("hellochrome_58"), cfg);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_TRUE((*second)->connectionState().didResume);
    EXPECT_EQ(seen.size(), 1u);  // the callback still sees the chain of the original session
    EXPECT_TRUE(expectEcho(**second, "resumed"));
  }
  {
    auto server = sServer("ec256", {"-tls1_3"});
    ASSERT_TRUE(server);
    SessionCache cache;
    Config cfg;
    cfg.sessionCache = &cache;
    auto conn = connect(server->addr(), id("hellochrome_83"), cfg);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(expectEcho(**conn, "tickets arrive with the first read"));
    EXPECT_GT(cache.tickets13("peer.test"), 0u);
    ASSERT_TRUE((*conn)->sendKeyUpdate(true));
    EXPECT_TRUE(expectEcho(**conn, "after our key update"));
    EXPECT_TRUE(expectEcho(**conn, "and the server's"));
  }
}

// Certificates that must not be accepted, each with a clear error.
TEST_F(TlsPeers, BadCertificatesAreRefused) {
  struct Case {
    const char* cert;
    const char* serverName;
    std::string error;
  };
  const Case cases[] = {
      {"ec256", "other.test", "tls: failed to verify certificate: certificate is not valid for other.test"},
      {"expired", "peer.test", "tls: failed to verify certificate: certificate has expired"},
      {"untrusted", "peer.test", "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    auto server = sServer(c.cert, {});
    ASSERT_TRUE(server);
    Config cfg;
    cfg.serverName = c.serverName;
    auto conn = connect(server->addr(), id("hellochrome_83"), cfg);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.error);
  }
  // The certificate callback's error fails the handshake unchanged.
  auto server = sServer("ec256", {});
  ASSERT_TRUE(server);
  {
    // An absolute name is the certificate's name too.
    Config abs;
    abs.serverName = "peer.test.";
    auto ok = connect(server->addr(), id("hellochrome_83"), abs);
    ASSERT_TRUE(ok) << ok.error().text();
    (void)(*ok)->close();
  }
  Config cfg;
  cfg.verifyPeerCertificate = [](const std::vector<std::vector<base::Bytes>>&) {
    return base::Status(base::fail("pin mismatch"));
  };
  auto conn = connect(server->addr(), id("hellochrome_83"), cfg);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "pin mismatch");
  // Through tls-dial: the message and a failing status.
  auto d = tlsDial({"-fingerprint", "hellochrome_70", "-servername", "other.test", server->addr()}, "", pki().path("ca.crt"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, 1);
  EXPECT_EQ(d->err, "tls-dial: tls: failed to verify certificate: certificate is not valid for other.test\n");
}

// A man in the middle that changes one byte of the server's first flight is caught.
TEST_F(TlsPeers, TamperedHandshakeIsRefused) {
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    auto server = sServer("ec256", {version});
    ASSERT_TRUE(server);
    auto ln = platform::net::listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln);
    std::thread proxy([&] {
      auto in = (*ln)->accept();
      if (!in) return;
      auto out = platform::net::dial("tcp", server->addr(), base::deadlineIn(std::chrono::seconds(5)));
      if (!out) return;
      std::thread up([a = *in, b = *out] {
        std::uint8_t buf[4096];
        for (int i = 0; i < 100; ++i) {
          auto n = a->read(buf);
          if (!n || !b->write(base::ByteSpan(buf, *n))) break;
        }
        (void)b->close();
      });
      std::uint8_t buf[4096];
      std::size_t seen = 0;
      for (int i = 0; i < 100; ++i) {
        auto n = (*out)->read(buf);
        if (!n) break;
        // Byte 20 of the stream lies in the ServerHello's random.
        if (seen <= 20 && 20 < seen + *n) buf[20 - seen] ^= 0x01;
        seen += *n;
        if (!(*in)->write(base::ByteSpan(buf, *n))) break;
      }
      (void)(*in)->close();
      up.join();
    });
    auto conn = connect((*ln)->addr().text, id("hellochrome_83"));
    ASSERT_FALSE(conn);
    std::string want = std::string(version) == "-tls1_3" ? "tls: bad record MAC"
                                                         : "tls: invalid signature by the server certificate";
    EXPECT_EQ(conn.error().text(), want);
    (void)(*ln)->close();
    proxy.join();
  }
}

// After the handshake, one flipped bit in a record from the server ends the connection with
// bad_record_mac, which is also what the server is told.
TEST_F(TlsPeers, FlippedBitInApplicationDataIsBadRecordMac) {
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    auto server = sServer("ec256", {version, "-num_tickets", "0"});
    ASSERT_TRUE(server);
    auto ln = platform::net::listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln);
    std::atomic<bool> flip{false};
    std::thread proxy([&] {
      auto in = (*ln)->accept();
      if (!in) return;
      auto out = platform::net::dial("tcp", server->addr(), base::deadlineIn(std::chrono::seconds(5)));
      if (!out) return;
      std::thread up([a = *in, b = *out] {
        std::uint8_t buf[4096];
        for (int i = 0; i < 100; ++i) {
          auto n = a->read(buf);
          if (!n || !b->write(base::ByteSpan(buf, *n))) break;
        }
        (void)b->close();
      });
      std::uint8_t buf[4096];
      for (int i = 0; i < 100; ++i) {
        auto n = (*out)->read(buf);
        if (!n) break;
        if (flip && *n > 10) buf[*n - 3] ^= 0x10;  // inside the record's tag
        if (!(*in)->write(base::ByteSpan(buf, *n))) break;
      }
      (void)(*in)->close();
      up.join();
    });
    auto conn = connect((*ln)->addr().text, id("hellochrome_83"));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE(expectEcho(**conn, "clean"));
    flip = true;
    ASSERT_TRUE((*conn)->write(base::asBytes("tampered\n")));
    auto line = readLine(**conn);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().text(), "tls: bad record MAC");
    // The error stays: a later read reports it again.
    std::uint8_t b[8];
    auto again = (*conn)->read(b);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "tls: bad record MAC");
    (void)(*conn)->close();
    (void)(*ln)->close();
    proxy.join();
  }
}

// A second implementation: gnutls-serv, in a network namespace of its own, reached by
// tls-dial started inside it.
TEST_F(TlsPeers, GnutlsServer) {
  struct Case {
    const char* prio;
    std::vector<const char*> fingerprints;
  };
  // Randomized hellos may leave TLS 1.3 out, so they meet the TLS 1.2 server only.
  for (const Case& c : {Case{"NORMAL:-VERS-ALL:+VERS-TLS1.3", {"hellochrome_83", "hellofirefix_65", "hellochrome_70"}},
                        Case{"NORMAL:-VERS-ALL:+VERS-TLS1.2", {"hellochrome_58", "helloios_12_1", "hellofirefox_55", "hellorandomizedalpn"}}}) {
    SCOPED_TRACE(c.prio);
    auto child = gnutlsServ(c.prio, "ec256");
    ASSERT_TRUE(child) << child.error().text();
    std::string prefix = inNamespaceOf(**child);
    for (const char* fp : c.fingerprints) {
      SCOPED_TRACE(fp);
      auto d = tlsDial({"-fingerprint", fp, "-servername", "peer.test", "-linger", "10", "127.0.0.1:5556"},
                       "echo through gnutls\n", pki().path("ca.crt"), prefix);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->code, 0) << d->err;
      EXPECT_EQ(d->out, "echo through gnutls\n") << d->err;
    }
  }
}

// Compressed certificates from the peer on Debian's android-libboringssl-dev, with each
// algorithm; an algorithm we did not offer is never used.
TEST_F(TlsPeers, CompressedCertificates) {
  std::string ccpeer = kBin + "ccpeer";
  if (!std::filesystem::exists(ccpeer)) GTEST_SKIP() << "ccpeer not built (android-libboringssl-dev missing)";
  for (std::uint16_t alg : {std::uint16_t{1}, std::uint16_t{2}}) {
    SCOPED_TRACE(alg);
    Server s;
    auto port = freePort();
    ASSERT_TRUE(port);
    s.port = *port;
    auto child = Child::start({.program = ccpeer,
                               .args = {"-s", std::to_string(s.port), pki().path("rsa.chain"), pki().path("rsa.key"), "zlib,brotli"},
                               .env = kPeerEnv});
    ASSERT_TRUE(child);
    s.child = std::move(*child);
    ASSERT_TRUE(waitListening(s));
    ClientHelloSpec spec = *fixedSpec({"Chrome", "83", {}});
    for (Extension& e : spec.extensions)
      if (e.kind == Ext::compress_certificate) e.values = {alg};
    Config cfg;
    cfg.customSpec = spec;
    auto conn = connect(s.addr(), ClientHelloID{"Custom", "cc", {}}, cfg);
    ASSERT_TRUE(conn) << conn.error().text() << s.child->stderrText();
    EXPECT_EQ((*conn)->connectionState().certificateCompression, alg);
    ASSERT_TRUE((*conn)->write(base::asBytes("GET / HTTP/1.1\r\nHost: peer.test\r\n\r\n")));
    std::string got;
    std::uint8_t b[512];
    (void)(*conn)->setReadDeadline(base::deadlineIn(std::chrono::seconds(10)));
    for (int i = 0; i < 10; ++i) {
      auto n = (*conn)->read(b);
      if (!n) break;
      got.append(reinterpret_cast<char*>(b), *n);
    }
    EXPECT_NE(got.find("\r\n\r\nok\n"), std::string::npos);
  }
  // The stock Chrome 70 offer (brotli only) also gets a compressed certificate.
  Server s;
  s.port = *freePort();
  s.child = *Child::start({.program = ccpeer,
                           .args = {"-s", std::to_string(s.port), pki().path("ec256.chain"), pki().path("ec256.key"), "zlib,brotli"},
                           .env = kPeerEnv});
  ASSERT_TRUE(waitListening(s));
  auto conn = connect(s.addr(), id("hellochrome_70"));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->connectionState().certificateCompression, 2);
}

// nginx and nghttpd choose h2 from our offer; nginx speaks HTTP/1.1 when we offer only that.
TEST_F(TlsPeers, NginxAndNghttpd) {
  const Pki& p = pki();
  {
    Server s;
    s.dir = makeDir("nginx");
    s.port = *freePort();
    std::ofstream(s.dir + "/nginx.conf")
        << "daemon off; pid nginx.pid; error_log error.log; worker_processes 1;\n"
           "events { worker_connections 64; }\n"
           "http { access_log off; client_body_temp_path body; proxy_temp_path proxy;\n"
           " fastcgi_temp_path fastcgi; uwsgi_temp_path uwsgi; scgi_temp_path scgi;\n"
           " server { listen 127.0.0.1:" << s.port << " ssl http2; ssl_protocols TLSv1.2 TLSv1.3;\n"
           "  ssl_certificate " << p.path("ec256.chain") << "; ssl_certificate_key " << p.path("ec256.key") << ";\n"
           "  ssl_certificate " << p.path("rsa.chain") << "; ssl_certificate_key " << p.path("rsa.key") << ";\n"
           "  location / { return 200 \"$server_protocol $ssl_protocol $ssl_cipher\\n\"; } } }\n";
    auto child = Child::start({.program = "/usr/sbin/nginx",
                               .args = {"-p", s.dir + "/", "-c", s.dir + "/nginx.conf", "-e", s.dir + "/error.log"},
                               .env = kPeerEnv});
    ASSERT_TRUE(child) << child.error().text();
    s.child = std::move(*child);
    ASSERT_TRUE(waitListening(s));
    struct Case {
      const char* fp;
      const char* want;
    };
    for (const Case& c : {Case{"hellochrome_83", "HTTP/1.1 TLSv1.3 TLS_AES_128_GCM_SHA256"},
                          Case{"hellochrome_58", "HTTP/1.1 TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256"},
                          Case{"helloios_11_1", "HTTP/1.1 TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384"}}) {
      SCOPED_TRACE(c.fp);
      auto d = tlsDial({"-fingerprint", c.fp, "-servername", "peer.test", "-alpn", "http/1.1", "-linger", "10", s.addr()},
                       "GET / HTTP/1.1\r\nHost: peer.test\r\nConnection: close\r\n\r\n", p.path("ca.crt"));
      ASSERT_TRUE(d);
      EXPECT_EQ(d->code, 0) << d->err;
      EXPECT_NE(d->out.find(c.want), std::string::npos) << d->out;
      EXPECT_NE(d->err.find("alpn http/1.1"), std::string::npos) << d->err;
    }
    auto conn = connect(s.addr(), id("hellofirefix_65"));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ((*conn)->connectionState().negotiatedProtocol, "h2");
  }
  {
    Server s;
    s.dir = makeDir("nghttpd");
    s.port = *freePort();
    std::filesystem::create_directories(s.dir + "/www");
    auto child = Child::start({.program = "/usr/sbin/nghttpd",
                               .args = {"-d", s.dir + "/www", "--address=127.0.0.1", std::to_string(s.port),
                                        p.path("ec256.key"), p.path("ec256.chain")},
                               .env = kPeerEnv});
    ASSERT_TRUE(child);
    s.child = std::move(*child);
    ASSERT_TRUE(waitListening(s));
    for (const char* fp : {"hellochrome_72", "hellofirefox_63", "helloios_12_1"}) {
      SCOPED_TRACE(fp);
      auto conn = connect(s.addr(), id(fp));
      ASSERT_TRUE(conn) << conn.error().text();
      EXPECT_EQ((*conn)->connectionState().negotiatedProtocol, "h2");
      // The HTTP/2 preface and an empty SETTINGS frame get the server's SETTINGS back.
      std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
      base::Bytes msg(preface.begin(), preface.end());
      msg.insert(msg.end(), {0, 0, 0, 4, 0, 0, 0, 0, 0});
      ASSERT_TRUE((*conn)->write(msg));
      std::uint8_t b[9];
      (void)(*conn)->setReadDeadline(base::deadlineIn(std::chrono::seconds(10)));
      ASSERT_TRUE(platform::net::readFull(**conn, b));
      EXPECT_EQ(b[3], 4);  // SETTINGS
    }
  }
}

namespace {
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (int i = 0; i < 10000; ++i) {
    std::size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return out;
}

// A field of numbers as tshark prints them (hex or decimal), GREASE values masked.
std::vector<std::uint16_t> numbers(const std::string& field) {
  std::vector<std::uint16_t> v;
  if (field.empty()) return v;
  for (const std::string& x : split(field, ',')) {
    auto n = static_cast<std::uint16_t>(std::stoul(x, nullptr, 0));
    v.push_back(isGrease(n) ? kGreasePlaceholder : n);
  }
  return v;
}

std::string joinText(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}
}  // namespace

// What goes on the wire, as tshark dissects it from a capture on lo, is each table: suites,
// extension order, groups, signature algorithms, ALPN, versions, point formats, certificate
// compression and compression methods, GREASE values aside.
TEST_F(TlsPeers, ClientHellosOnTheWireMatchTheirTables) {
  auto server = sServer("rsa+ec", {"-alpn", "h2,http/1.1"});
  ASSERT_TRUE(server);
  std::string dir = makeDir("capture");
  auto tshark = Child::start({.program = "/usr/bin/tshark",
                              .args = {"-i", "lo", "-l", "-P", "-w", dir + "/cap.pcap", "-f",
                                       "tcp port " + std::to_string(server->port)},
                              .env = kPeerEnv});
  ASSERT_TRUE(tshark);
  ASSERT_TRUE(waitStderr(**tshark, "Capturing on"));
  // The capture runs once it shows a probe connection of ours.
  bool live = false;
  for (int i = 0; i < 100 && !live; ++i) {
    if (auto c = platform::net::dial("tcp", server->addr(), base::deadlineIn(std::chrono::seconds(1)))) (void)(*c)->close();
    auto until = base::deadlineIn(std::chrono::milliseconds(100));
    while (!live && base::Clock::now() < until) {
      live = !(*tshark)->stdoutText().empty();
      if (!live) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_TRUE(live) << (*tshark)->stderrText();
  std::vector<ClientHelloID> ids = fixedClientHelloIDs();
  std::vector<bool> padded;
  for (const ClientHelloID& i : ids) {
    auto conn = connect(server->addr(), i);
    ASSERT_TRUE(conn) << i.str() << ": " << conn.error().text();
    std::size_t l = unpaddedLength((*conn)->clientHello());
    padded.push_back(l >= 256 && l <= 511);
    (void)(*conn)->close();
  }
  // The capture holds every hello once tshark has seen them all.
  std::string fields = " -T fields -E aggregator=, -E separator='|' -e tls.handshake.ciphersuite -e tls.handshake.extension.type"
                       " -e tls.handshake.extensions_supported_group -e tls.handshake.sig_hash_alg"
                       " -e tls.handshake.extensions_alpn_str -e tls.handshake.extensions.supported_version"
                       " -e tls.handshake.extensions_ec_point_format -e tls.compress_certificate.algorithm"
                       " -e tls.handshake.comp_method";
  auto hellosSeen = [&] {
    std::string t = (*tshark)->stdoutText();
    std::size_t n = 0;
    for (std::size_t at = t.find("Client Hello"); at != std::string::npos; at = t.find("Client Hello", at + 1)) ++n;
    return n;
  };
  auto until = base::deadlineIn(std::chrono::seconds(30));
  while (hellosSeen() < ids.size() && base::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE((*tshark)->signal(SIGINT));
  ASSERT_TRUE((*tshark)->wait(std::chrono::seconds(20)));
  auto out = sh("tshark -r " + dir + "/cap.pcap -Y tls.handshake.type==1" + fields);
  if (getenv("KEEPCAP") == nullptr) std::filesystem::remove_all(dir);
  ASSERT_TRUE(out) << out.error().text();
  std::vector<std::string> lines = split(*out, '\n');
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_EQ(lines.size(), ids.size()) << *out << (*tshark)->stderrText();
  for (std::size_t n = 0; n < ids.size(); ++n) {
    SCOPED_TRACE(ids[n].str());
    std::vector<std::string> f = split(lines[n], '|');
    ASSERT_EQ(f.size(), 9u) << lines[n];
    ClientHelloSpec spec = *fixedSpec(ids[n]);
    std::vector<std::uint16_t> types, groups, sigs, versions, comp;
    std::vector<std::string> alpn;
    std::string points;
    for (const Extension& e : spec.extensions) {
      if (e.kind == Ext::padding && !padded[n]) continue;
      types.push_back(e.kind == Ext::grease ? kGreasePlaceholder : extType(e.kind));
      if (e.kind == Ext::supported_groups) groups = e.values;
      if (e.kind == Ext::signature_algorithms) sigs = e.values;
      if (e.kind == Ext::supported_versions) versions = e.values;
      if (e.kind == Ext::compress_certificate) comp = e.values;
      if (e.kind == Ext::alpn) alpn = e.protocols;
      if (e.kind == Ext::ec_point_formats) points = std::to_string(e.bytes.at(0));
    }
    EXPECT_EQ(numbers(f[0]), spec.cipherSuites);
    EXPECT_EQ(numbers(f[1]), types);
    EXPECT_EQ(numbers(f[2]), groups);
    EXPECT_EQ(numbers(f[3]), sigs);
    EXPECT_EQ(f[4], joinText(alpn));
    EXPECT_EQ(numbers(f[5]), versions);
    EXPECT_EQ(f[6], points);
    EXPECT_EQ(numbers(f[7]), comp);
    EXPECT_EQ(f[8], "0");
  }
}
