#include <gtest/gtest.h>

#include <thread>

#include "base/thread.hpp"
#include "platform/net/pipe.hpp"
#include "tests/platform/tls/helpers.hpp"
#include "platform/tls/alert.hpp"
#include "platform/tls/conn.hpp"

using namespace platform::tls;

namespace {

base::Bytes record(std::uint8_t type, base::ByteSpan body) {
  base::Bytes r{type, 3, 3, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

base::Bytes handshake(std::uint8_t type, base::ByteSpan body) {
  base::Bytes m{type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
                static_cast<std::uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A TLS 1.2 ServerHello; exts is the raw extension block contents (none: no block).
base::Bytes serverHello(std::uint16_t suite, std::optional<base::Bytes> exts, std::uint16_t version = 0x0303) {
  base::Bytes b;
  base::ByteWriter w(b);
  w.u16be(version);
  for (int i = 0; i < 32; ++i) w.u8(static_cast<std::uint8_t>(i));
  w.u8(0).u16be(suite).u8(0);
  if (exts) (void)w.prefixedBytes16(*exts);
  return handshake(2, b);
}

base::Bytes ext(std::uint16_t type, base::Bytes body = {}) {
  base::Bytes e;
  base::ByteWriter w(e);
  w.u16be(type);
  (void)w.prefixedBytes16(body);
  return e;
}

base::Bytes join(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct FakeServer {
  platform::net::ConnPtr client;
  base::Bytes helloHeader;  // the record header of the client's first record
  base::Bytes hello;     // what the client sent first
  base::Bytes afterwards;  // what it sent after our answer (alerts)
  std::thread thread;

  explicit FakeServer(base::Bytes answer, bool closeAfter = true)
      : FakeServer([answer](const base::Bytes&) { return answer; }, closeAfter) {}
  // answer gets the client's first record body (its ClientHello).
  explicit FakeServer(std::function<base::Bytes(const base::Bytes&)> answerFor, bool closeAfter = true) {
    auto [c, s] = platform::net::pipe();
    client = c;
    thread = std::thread([this, s = s, answerFor = std::move(answerFor), closeAfter] {
      (void)s->setDeadline(base::deadlineIn(std::chrono::seconds(10)));
      base::Bytes hdr(5);
      if (!platform::net::readFull(*s, hdr)) return;
      base::Bytes body(base::getU16be(&hdr[3]));
      if (!platform::net::readFull(*s, body)) return;
      helloHeader = hdr;
      hello = body;
      (void)s->write(answerFor(hello));
      if (closeAfter) (void)s->closeWrite();
      std::uint8_t buf[4096];
      for (int i = 0; i < 1000; ++i) {
        auto n = s->read(buf);
        if (!n) break;
        afterwards.insert(afterwards.end(), buf, buf + *n);
      }
      (void)s->close();
    });
  }
  ~FakeServer() {
    if (client) (void)client->close();
    if (thread.joinable()) thread.join();
  }
  base::Status run(const std::string& fingerprint = "hellochrome_58") {
    Config cfg;
    cfg.serverName = "peer.test";
    SessionCache cache;
    cfg.sessionCache = &cache;
    auto c = UConn::make(client, *clientHelloIDByName(fingerprint), cfg);
    if (!c) return base::fail(c.error());
    base::Status st = (*c)->handshake(base::deadlineIn(std::chrono::seconds(10)));
    (void)(*c)->close();
    thread.join();
    return st;
  }
};

}  // namespace

// Servers that lie get a clear error and, for our own refusals, the matching alert; nothing
// reads past what was received.
TEST(LyingServer, EachLieIsRefusedWithItsAlert) {
  const base::Bytes certificateOf2MiB = handshake(11, base::Bytes(2 << 20, 0));
  struct Case {
    const char* name;
    base::Bytes answer;
    std::string error;
    std::optional<Alert> alert;
  };
  const std::vector<Case> cases = {
      {"not TLS", base::Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0', '\r', '\n'},
       "tls: first record does not look like a TLS handshake", Alert::unexpected_message},
      {"truncated record", base::Bytes{22, 3, 3, 0, 50, 2, 0}, "unexpected EOF", std::nullopt},
      {"truncated ServerHello", record(22, base::Bytes{2, 0, 0, 40, 3, 3}), "unexpected EOF", std::nullopt},
      {"ServerHello shorter than its fields", record(22, handshake(2, base::Bytes{3, 3, 1, 2})),
       "tls: malformed ServerHello", Alert::decode_error},
      {"trailing bytes in ServerHello", record(22, [] {
         base::Bytes sh = serverHello(0xc02f, base::Bytes{});
         sh.push_back(0);
         sh[3] += 1;
         return sh;
       }()),
       "tls: malformed ServerHello", Alert::decode_error},
      {"unsolicited extension", record(22, serverHello(0xc02f, ext(0x1234))),
       "tls: server sent an unsolicited extension 4660", Alert::unsupported_extension},
      {"duplicate extension", record(22, serverHello(0xc02f, join({ext(23), ext(23)}))),
       "tls: duplicate extension 23 in ServerHello", Alert::illegal_parameter},
      {"suite not offered", record(22, serverHello(0x1301, std::nullopt)),
       "tls: server chose an unconfigured cipher suite", Alert::illegal_parameter},
      {"GREASE suite", record(22, serverHello(0x0a0a, std::nullopt)),
       "tls: server chose an unconfigured cipher suite", Alert::illegal_parameter},
      {"TLS 1.0", record(22, serverHello(0xc013, std::nullopt, 0x0301)),
       "tls: server selected unsupported protocol version 301", Alert::protocol_version},
      {"second ServerHello", record(22, join({serverHello(0xc02f, std::nullopt), serverHello(0xc02f, std::nullopt)})),
       "tls: unexpected handshake message 2 (wanted 11)", Alert::unexpected_message},
      {"oversize certificate", join({record(22, serverHello(0xc02f, std::nullopt)), record(22, base::ByteSpan(certificateOf2MiB).first(4))}),
       "tls: handshake message of 2097152 bytes is too large", Alert::decode_error},
      {"oversize record", [] {
         base::Bytes r = record(22, base::Bytes(kMaxPlaintext + 1, 0));
         return r;
       }(),
       "tls: oversized record received with length 16385", Alert::record_overflow},
      {"empty certificate list", join({record(22, serverHello(0xc02f, std::nullopt)), record(22, handshake(11, base::Bytes{0, 0, 0}))}),
       "tls: server sent no certificate", Alert::bad_certificate},
      {"certificate that is not DER", join({record(22, serverHello(0xc02f, std::nullopt)), record(22, handshake(11, base::Bytes{0, 0, 5, 0, 0, 2, 0x30, 0x00}))}),
       "tls: failed to parse certificate", Alert::bad_certificate},
      {"certificate list length lies", join({record(22, serverHello(0xc02f, std::nullopt)), record(22, handshake(11, base::Bytes{0, 0, 9, 0, 0, 2, 0x30, 0x00}))}),
       "tls: malformed Certificate", Alert::decode_error},
      {"non-empty renegotiation_info", record(22, serverHello(0xc02f, ext(0xff01, {1, 7}))),
       "tls: initial handshake had non-empty renegotiation extension", Alert::handshake_failure},
      {"fatal alert", record(21, base::Bytes{2, 40}), "remote error: tls: handshake failure", std::nullopt},
      {"application data first", record(23, base::Bytes{1, 2, 3}),
       "tls: unexpected message: application data during the handshake", Alert::unexpected_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.answer);
    base::Status st = server.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    if (c.alert) {
      // An alert record (its version 3.1 before the server spoke, 3.3 after).
      ASSERT_EQ(server.afterwards.size(), 7u);
      EXPECT_EQ(server.afterwards[0], 21);
      EXPECT_EQ(base::Bytes(server.afterwards.begin() + 3, server.afterwards.end()),
                (base::Bytes{0, 2, 2, static_cast<std::uint8_t>(*c.alert)}));
    } else {
      EXPECT_TRUE(server.afterwards.empty());
    }
  }
}

// A HelloRetryRequest must change something we can act on.
TEST(LyingServer, HelloRetryRequestsAreChecked) {
  // Echoes the client's session ID unless told otherwise.
  auto hrr = [](base::Bytes exts, bool echo = true) {
    return [exts, echo](const base::Bytes& clientHello) {
      base::Bytes b;
      base::ByteWriter w(b);
      w.u16be(0x0303).bytes(kHelloRetryRandom);
      base::ByteSpan sid = base::ByteSpan(clientHello).subspan(39, clientHello[38]);
      if (echo) {
        (void)w.prefixedBytes8(sid);
      } else {
        w.u8(0);
      }
      w.u16be(0x1301).u8(0);
      (void)w.prefixedBytes16(exts);
      return record(22, handshake(2, b));
    };
  };
  struct Case {
    const char* name;
    base::Bytes exts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"changes nothing", ext(43, {3, 4}), "tls: HelloRetryRequest changes nothing"},
      {"group already sent", join({ext(43, {3, 4}), ext(51, {0, 29})}), "tls: HelloRetryRequest selected a group already offered"},
      {"group not offered", join({ext(43, {3, 4}), ext(51, {0, 25})}), "tls: HelloRetryRequest selected an unoffered group"},
      {"no version", ext(51, {0, 23}), "tls: HelloRetryRequest for a version not offered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(hrr(c.exts));
    base::Status st = server.run("hellochrome_70");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
  {
    FakeServer server(hrr(join({ext(43, {3, 4}), ext(51, {0, 23})}), false));
    base::Status st = server.run("hellochrome_70");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "tls: HelloRetryRequest session ID mismatch");
  }
  // A valid one (P-256, with a cookie) is answered with a change_cipher_spec and a second
  // ClientHello that carries one P-256 share and the cookie, padded again; then the server
  // closes.
  base::Bytes cookie = {0xc0, 0x0c, 0x1e};
  base::Bytes cookieExt = ext(44, join({base::Bytes{0, 3}, cookie}));
  FakeServer server(hrr(join({ext(43, {3, 4}), ext(51, {0, 23}), cookieExt})));
  base::Status st = server.run("hellochrome_70");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unexpected EOF");
  // Only the first record says 3.1; the records after it say 3.3.
  EXPECT_EQ(server.helloHeader, (base::Bytes{22, 3, 1, 2, 0}));
  base::ByteReader r(server.afterwards);
  std::uint8_t type;
  std::uint16_t ver;
  base::ByteSpan ccs, hello2;
  ASSERT_TRUE(r.u8(type) && r.u16be(ver) && r.prefixedBytes16(ccs));
  EXPECT_EQ(type, 20);
  EXPECT_EQ(ver, 0x0303);
  EXPECT_EQ(base::Bytes(ccs.begin(), ccs.end()), base::Bytes{1});
  ASSERT_TRUE(r.u8(type) && r.u16be(ver) && r.prefixedBytes16(hello2));
  EXPECT_EQ(type, 22);
  EXPECT_EQ(ver, 0x0303);
  base::Bytes masked = tests::tls::maskHello(hello2);
  ASSERT_FALSE(masked.empty());
  EXPECT_EQ(hello2.size(), 512u);
  // The key share now holds P-256 (65 bytes) only, and the cookie is there.
  base::Bytes shareP256 = {0x00, 0x33, 0x00, 0x47, 0x00, 0x45, 0x00, 0x17, 0x00, 0x41};
  EXPECT_NE(std::search(hello2.begin(), hello2.end(), shareP256.begin(), shareP256.end()), hello2.end());
  base::Bytes cookieWire = {0x00, 0x2c, 0x00, 0x05, 0x00, 0x03, 0xc0, 0x0c, 0x1e};
  EXPECT_NE(std::search(hello2.begin(), hello2.end(), cookieWire.begin(), cookieWire.end()), hello2.end());
}

TEST(LyingServer, ClosedOrSilentServersEndTheHandshake) {
  FakeServer closed{base::Bytes{}};
  auto st = closed.run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unexpected EOF");

  // A server that says nothing: the deadline ends the handshake.
  auto [c, s] = platform::net::pipe();
  Config cfg;
  cfg.serverName = "peer.test";
  auto conn = UConn::make(c, ClientHelloID{"Chrome", "83", {}}, cfg);
  ASSERT_TRUE(conn);
  auto hs = (*conn)->handshake(base::deadlineIn(std::chrono::milliseconds(200)));
  ASSERT_FALSE(hs);
  EXPECT_TRUE(hs.error().isTimeout());
  // The failure is kept: later calls report it without touching the connection.
  auto again = (*conn)->write(base::asBytes("x"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isTimeout());
  (void)s->close();
}

TEST(UConnSetup, CustomNeedsADescriptionAndUnknownIdsFail) {
  auto [c, s] = platform::net::pipe();
  Config cfg;
  auto custom = UConn::make(c, ClientHelloID{"Custom", "1", {}}, cfg);
  ASSERT_FALSE(custom);
  auto unknown = UConn::make(c, ClientHelloID{"Chrome", "1", {}}, cfg);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "tls: unknown ClientHelloID: Chrome-1");
  // A randomized id without a seed gets one per connection.
  auto r1 = UConn::make(c, ClientHelloID{"Randomized", "0", {}}, cfg);
  auto r2 = UConn::make(c, ClientHelloID{"Randomized", "0", {}}, cfg);
  ASSERT_TRUE(r1 && r2);
  ASSERT_TRUE((*r1)->clientHelloID().seed && (*r2)->clientHelloID().seed);
  EXPECT_NE(*(*r1)->clientHelloID().seed, *(*r2)->clientHelloID().seed);
  (void)s->close();
}
