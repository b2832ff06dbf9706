#include "zarn4/transports/drovik/handshake.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/encoding/encoding.hpp"
#include "platform/fs/fs.hpp"
#include "platform/net/pipe.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/drovik/bridge.hpp"
#include "tests/support/loop_wire.hpp"
#include "tests/zarn4/transports/drovik/helpers.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/transports/drovik/drovik.hpp"

namespace zarn4::transports::drovik {
namespace {

namespace crypto = platform::crypto;
namespace exec = platform::exec;
namespace uniformdh = common::uniformdh;
using namespace testing_helpers;
using namespace std::chrono_literals;
using platform::net::ConnPtr;

// Bytes 1 to 20, the same value that the accepted string in the PasswordArgument test decodes to.
const SharedSecret kB = [] {
  SharedSecret s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 1);
  return s;
}();

// Each call draws a new session key, so two handshakes share nothing but kB.
ClientArgs freshArgs() {
  ClientArgs a;
  a.kB = kB;
  a.sessionKey = *uniformdh::GenerateKey(common::csrand::bytes);
  return a;
}

std::string readText(const std::string& path) { return *platform::fs::readFile(path); }

// The bridge's address for the connections of one test, as the ticket store keys on it.
class Bridgehead {
 public:
  Bridgehead() : ln_(platform::net::listen("tcp", "127.0.0.1:0").value()) {}
  ~Bridgehead() { (void)ln_->close(); }
  std::string addr() const { return ln_->addr().text; }

  struct Dialled {
    ConnPtr bridge;             // the bridge's end
    ConnPtr clientNet;          // the client's end beneath its handshake
    loop_wire::Pending client;  // the handshake, then the client connection
  };
  // A new connection with the client's handshake started on it; readLimit > 0 hands the
  // client at most that many bytes per network read.
  Dialled dial(Face face, std::shared_ptr<TicketStore> store, std::size_t readLimit = 0) {
    Dialled d;
    if (face == Face::thread) {
      auto c = platform::net::dial("tcp", addr()).value();
      d.bridge = ln_->accept().value();
      d.clientNet = c;
      ConnPtr net = readLimit ? std::make_shared<TrickleConn>(c, readLimit) : c;
      d.client = loop_wire::Pending::onThread([net, store] { return newClientConn(net, freshArgs(), store, 5s); });
    } else {
      loop_wire::Spawned<base::Result<exec::AsyncConnPtr>> dialled(
          exec::Executor::get().next(), exec::dialTcp(platform::net::parseTcpAddr(addr()).value()));
      d.bridge = ln_->accept().value();
      auto c = dialled.get().value();
      d.clientNet = exec::blocking(c);
      exec::AsyncConnPtr net = readLimit ? std::make_shared<AsyncTrickle>(c, readLimit) : c;
      d.client = loop_wire::Pending::onLoop(c->loop(), clientHandshakeAsync(net, freshArgs(), store, 5s));
    }
    return d;
  }

 private:
  platform::net::ListenerPtr ln_;
};

void roundTrip(platform::net::Conn& client, platform::net::Conn& server) {
  ASSERT_TRUE(client.write(base::asBytes("ping")));
  std::uint8_t buf[4];
  ASSERT_TRUE(platform::net::readFull(server, buf));
  EXPECT_EQ(base::asText(buf), "ping");
  ASSERT_TRUE(server.write(base::asBytes("pong")));
  ASSERT_TRUE(platform::net::readFull(client, buf));
  EXPECT_EQ(base::asText(buf), "pong");
}

class DrovikHandshakeFaceTest : public ::testing::TestWithParam<Face> {};
INSTANTIATE_TEST_SUITE_P(Faces, DrovikHandshakeFaceTest, ::testing::Values(Face::thread, Face::loops), faceName);

TEST_P(DrovikHandshakeFaceTest, UniformDhThenTicketThenUniformDhAgain) {
  TempDir dir;
  auto store = *TicketStore::load(dir.path);
  testbed::drovik::Bridge bridge({.kB = kB});
  Bridgehead head;

  // The reply arrives one byte at a time; it is parsed once its MAC is complete.
  {
    auto d = head.dial(GetParam(), store, 1);
    auto s = bridge.accept(d.bridge, 5s);
    ASSERT_TRUE(s) << s.error().text();
    auto c = d.client.get();
    ASSERT_TRUE(c) << c.error().text();
    roundTrip(**c, **s);  // the ticket packet came ahead of "pong"
  }
  EXPECT_EQ(bridge.dhHandshakes(), 1u);
  auto file = nlohmann::json::parse(readText(store->filePath()));
  ASSERT_EQ(file.size(), 1u);
  ASSERT_TRUE(file.contains(head.addr()));
  EXPECT_EQ(file[head.addr()]["key-ticket"].get<std::string>().size(), 232u);

  // With the ticket, the client sends and goes on without waiting for any answer.
  {
    auto d = head.dial(GetParam(), store);
    auto c = d.client.get();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(nlohmann::json::parse(readText(store->filePath())).size(), 0u);
    ASSERT_TRUE((*c)->write(base::asBytes("ping")));
    auto s = bridge.accept(d.bridge, 5s);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(bridge.ticketHandshakes(), 1u);
    std::uint8_t buf[4];
    ASSERT_TRUE(platform::net::readFull(**s, buf));
    EXPECT_EQ(base::asText(buf), "ping");
    ASSERT_TRUE((*s)->write(base::asBytes("pong")));
    ASSERT_TRUE(platform::net::readFull(**c, buf));
    EXPECT_EQ(base::asText(buf), "pong");
  }
  // The bridge gave a new ticket on that connection too.
  EXPECT_EQ(nlohmann::json::parse(readText(store->filePath())).size(), 1u);
}

TEST_P(DrovikHandshakeFaceTest, BridgeRefusesAReplayedTicket) {
  TempDir dir;
  auto store = *TicketStore::load(dir.path);
  testbed::drovik::Bridge bridge({.kB = kB});
  Bridgehead head;
  {
    auto d = head.dial(GetParam(), store);
    auto s = bridge.accept(d.bridge, 5s);
    ASSERT_TRUE(s);
    auto c = d.client.get();
    ASSERT_TRUE(c);
    roundTrip(**c, **s);  // reads the ticket packet
  }
  std::string saved = readText(store->filePath());
  {
    auto d = head.dial(GetParam(), store);
    ASSERT_TRUE(d.client.get());
    ASSERT_TRUE(bridge.accept(d.bridge, 5s));
  }

  // The same ticket again, as if the file had been restored.
  ASSERT_TRUE(platform::fs::writeFileAtomic(store->filePath(), saved));
  auto again = *TicketStore::load(dir.path);
  auto d = head.dial(GetParam(), again);
  ASSERT_TRUE(d.client.get());
  ASSERT_TRUE(d.clientNet->close());
  EXPECT_FALSE(bridge.accept(d.bridge, 5s));
}

// A server written by hand: it reads the client's message and answers with chosen bytes.
struct ManualServer {
  ConnPtr net;
  // Everything read from the client so far. Once readClientMessage succeeds, it starts with the
  // client's public key.
  base::Bytes clientMsg;

  void readClientMessage() {
    std::uint8_t buf[2048];
    const crypto::HmacSha256 keyed(kB);
    // The cap on reads turns a message that never completes into a test failure instead of an
    // endless loop.
    for (int i = 0; i < 100; ++i) {
      auto n = net->read(buf);
      ASSERT_TRUE(n);
      clientMsg.insert(clientMsg.end(), buf, buf + *n);
      // Below the minimum length there is nothing to search for yet, and the public key prefix
      // used for the mark may still be incomplete.
      if (clientMsg.size() < kServerMinHandshakeLength) continue;
      // The mark depends on the client's own public key, so it is computed from the received
      // bytes. Any state other than invalid or complete means that more input is needed.
      auto m = findMarkedMessage(clientMsg, uniformdh::Size, keyed,
                                 mark(kB, base::ByteSpan(clientMsg).first(uniformdh::Size)), epochHour());
      ASSERT_NE(m.state, MarkedMessage::invalid);
      if (m.state == MarkedMessage::complete) return;
    }
    FAIL() << "no client message";
  }
};

// On the loops the handshake also closes the connection it failed on.
TEST_P(DrovikHandshakeFaceTest, BadRepliesFailWithInvalidHandshake) {
  struct Case {
    const char* what;
    std::function<base::Bytes()> reply;
  } cases[] = {
      {"1532 bytes without the mark",
       [] {
         base::Bytes r(1532);
         crypto::randomBytes(r);
         return r;
       }},
      {"mark present, MAC wrong",
       [] {
         base::Bytes r(192 + 10);
         crypto::randomBytes(r);
         auto m = mark(kB, base::ByteSpan(r).first(192));
         r.insert(r.end(), m.begin(), m.end());
         r.resize(r.size() + 16, 0xee);
         return r;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    TempDir dir;
    auto store = *TicketStore::load(dir.path);
    Bridgehead head;
    auto d = head.dial(GetParam(), store);
    ManualServer srv{d.bridge};
    srv.readClientMessage();
    ASSERT_TRUE(d.bridge->write(tc.reply()));
    auto c = d.client.get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "invalid handshake");
    if (GetParam() == Face::loops) {
      ASSERT_TRUE(d.bridge->setReadDeadline(base::deadlineIn(5s)));
      std::uint8_t one;
      auto r = d.bridge->read(base::MutByteSpan(&one, 1));
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().isEof()) << r.error().text();
    }
  }
}

// head || P || M || MAC checked from the wire layout alone: M = HMAC(key, head)[:16] just
// before the last 16 bytes, MAC = HMAC(key, everything before it || E)[:16] for an hour E
// around the exchange.
void expectMarkedMessage(base::ByteSpan msg, base::ByteSpan head, base::ByteSpan key,
                         std::size_t maxPad, const std::vector<std::string>& hours) {
  // The 32 bytes are mark and MAC, 16 each. With a 192-byte head and up to 1308 bytes of padding,
  // the length must lie between 224 and 1532.
  ASSERT_GE(msg.size(), head.size() + 32);
  ASSERT_LE(msg.size(), head.size() + maxPad + 32);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), msg.begin()));
  auto m = crypto::hmacSha256(key, head);
  EXPECT_TRUE(std::equal(m.begin(), m.begin() + 16, msg.end() - 32));
  bool macOk = false;
  // One matching hour is enough, so a caller can pass the hours sampled on both sides of the
  // exchange.
  for (const auto& e : hours) {
    base::Bytes in(msg.begin(), msg.end() - 16);
    in.insert(in.end(), e.begin(), e.end());
    auto mac = crypto::hmacSha256(key, in);
    macOk = macOk || std::equal(mac.begin(), mac.begin() + 16, msg.end() - 16);
  }
  EXPECT_TRUE(macOk);
}

TEST_P(DrovikHandshakeFaceTest, TicketMessageFollowsTheWireLayout) {
  TempDir dir;
  auto store = *TicketStore::load(dir.path);
  Bridgehead head;
  base::Bytes payload(kTicketPacketPayload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 3);
  store->storeTicket(head.addr(), payload);

  std::vector<std::string> hours{epochHour()};
  auto d = head.dial(GetParam(), store);
  auto c = d.client.get();
  ASSERT_TRUE(c) << c.error().text();
  hours.push_back(epochHour());
  ASSERT_TRUE(d.clientNet->close());
  base::Bytes wire;
  std::uint8_t buf[2048];
  ASSERT_TRUE(d.bridge->setReadDeadline(base::deadlineIn(5s)));
  for (int i = 0; i < 100; ++i) {
    auto n = d.bridge->read(buf);
    if (!n) break;
    wire.insert(wire.end(), buf, buf + *n);
  }
  // The MAC key is the client-to-server one of the ticket key's schedule.
  KeySchedule ks = keySchedule(base::ByteSpan(payload).first(kTicketKeyLength));
  expectMarkedMessage(wire, base::ByteSpan(payload).subspan(kTicketKeyLength), ks.c2sMacKey,
                      1388, hours);
  EXPECT_EQ(nlohmann::json::parse(readText(store->filePath())).size(), 0u);
}

TEST_P(DrovikHandshakeFaceTest, PacketsThatCameWithTheReplyAreReadFirst) {
  TempDir dir;
  auto store = *TicketStore::load(dir.path);
  Bridgehead head;
  auto d = head.dial(GetParam(), store);
  ManualServer srv{d.bridge};
  srv.readClientMessage();
  expectMarkedMessage(srv.clientMsg, base::ByteSpan(srv.clientMsg).first(uniformdh::Size), kB, 1308,
                      {epochHour()});

  uniformdh::PublicKey x;
  ASSERT_TRUE(x.SetBytes(base::ByteSpan(srv.clientMsg).first(uniformdh::Size)));
  auto y = *uniformdh::GenerateKey(common::csrand::bytes);
  auto master = crypto::sha256(*uniformdh::Handshake(y, x));
  base::Bytes out = *makeMarkedMessage(y.wire(), 0, kB, epochHour());
  // Targets of 44 or 45 keep the burst short: reply and packets fit one read of the client.
  DkConn server(d.bridge, true, dist(44, 45), nullptr);
  server.initCrypto(master);
  auto burst = server.makeBurst(PacketType::payload, base::asBytes("hi"));
  out.insert(out.end(), burst.begin(), burst.end());
  ASSERT_LE(out.size(), kMaxHandshakeLength);
  ASSERT_TRUE(d.bridge->write(out));

  auto c = d.client.get();
  ASSERT_TRUE(c) << c.error().text();
  // The bridge now stays silent: the data must come from what is already buffered.
  ASSERT_TRUE(d.clientNet->setReadDeadline(base::deadlineIn(2s)));
  std::uint8_t buf[8];
  auto n = (*c)->read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(base::asText(base::ByteSpan(buf, *n)), "hi");
}

// Five bits per character: 32 characters give the required 20 bytes, while 24 give only 15. The
// "!" is the last of 32 characters, so its index counted from zero is 31.
TEST(DrovikHandshakeTest, PasswordArgument) {
  struct Case {
    const char* password;  // nullptr: absent
    const char* error;     // nullptr: accepted
  } cases[] = {
      {"AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU", nullptr},
      {nullptr, "missing argument 'password'"},
      {"", "password length 0 is invalid"},
      {"AEBAGBAFAYDQQCIKBMGA2DQP", "password length 15 is invalid"},
      {"AEBAGBAFAYDQQCIKBMGA2DQPCAIREEY!", "failed to decode password: illegal base32 data at input byte 31"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.password ? tc.password : "(absent)");
    pt::Args args;
    if (tc.password) args.Add("password", tc.password);
    auto r = parsePassword(args);
    if (tc.error == nullptr) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, kB);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), tc.error);
    }
  }
}

TEST(DrovikHandshakeTest, FactoryShapes) {
  TempDir dir;
  auto t = newTransport();
  EXPECT_EQ(t->Name(), "drovik");
  auto sf = t->ServerFactory(dir.path, std::nullopt);
  ASSERT_FALSE(sf);
  EXPECT_EQ(sf.error().text(), "server not supported");

  auto cf = t->ClientFactory(dir.path);
  ASSERT_TRUE(cf);

  pt::Args args;
  args.Add("password", "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU");
  auto parsed = (*cf)->ParseArgs(args);
  ASSERT_TRUE(parsed);
  // A bridge that hangs up: Dial fails and closes what it dialled.
  auto [a, b] = platform::net::pipe();
  ASSERT_TRUE(b->close());
  DialFunc toPipe = [c = a](const std::string&, const std::string&) -> base::Result<ConnPtr> { return c; };
  EXPECT_FALSE((*cf)->Dial("tcp", "127.0.0.1:1", toPipe, *parsed));
  std::uint8_t x;
  EXPECT_EQ(a->read(base::MutByteSpan(&x, 1)).error().kind(), base::ErrorKind::closed);

  // The same on the loops, where the host runs the handshake.
  ASSERT_TRUE((*parsed)->handshakesAsync());
  auto e = loop_wire::tcpEnds(true, false);
  ASSERT_TRUE(e.bridge->close());
  EXPECT_FALSE(loop_wire::Pending::onLoop(e.asyncClient->loop(), (*parsed)->handshakeAsync(e.asyncClient)).get());
  auto r = exec::blocking(e.asyncClient)->read(base::MutByteSpan(&x, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::closed)) << r.error().text();
}

}  // namespace
}  // namespace zarn4::transports::drovik
