/*
 * Runs the drovik client handshake over an in-memory pipe, against a Bridge or, where the reply
 * must be wrong or carry extra packets, against a server written by hand. With no ticket stored
 * for the remote address, the client sends a Diffie-Hellman public key and waits for the answer;
 * with one, it spends the ticket and goes on at once. A bridge's ticket is a packet that the
 * client handles while reading, so a test that needs one does a round trip first. Other tests
 * check the wire layout, the password argument and the factories.
 */
#include "zarn4/transports/drovik/handshake.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/encoding/encoding.hpp"
#include "platform/fs/fs.hpp"
#include "platform/net/pipe.hpp"
#include "testbed/drovik/bridge.hpp"
#include "tests/zarn4/transports/drovik/helpers.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/transports/drovik/drovik.hpp"

namespace zarn4::transports::drovik {
namespace {

namespace crypto = platform::crypto;
namespace uniformdh = common::uniformdh;
using namespace testing_helpers;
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

// The client dials a pipe whose other end a Bridge serves.
struct Link {
  std::shared_ptr<DkConn> client;
  std::shared_ptr<DkConn> server;
};
base::Result<Link> viaBridge(testbed::drovik::Bridge& bridge, std::shared_ptr<TicketStore> store,
                             std::size_t clientReadLimit = 0) {
  // The large buffer lets one end write a whole handshake before the other end starts to read,
  // which the ticket tests depend on.
  auto [a, b] = platform::net::pipe(1 << 20);
  ConnPtr clientSide = a;
  if (clientReadLimit > 0) clientSide = std::make_shared<TrickleConn>(a, clientReadLimit);
  // The bridge needs its own thread: without a ticket newClientConn blocks until the reply comes,
  // and the reply comes only from accept.
  auto srv = std::async(std::launch::async, [&bridge, b] { return bridge.accept(b, std::chrono::seconds(5)); });
  auto c = newClientConn(clientSide, freshArgs(), store, std::chrono::seconds(5));
  // The bridge's result is collected before either one is checked, so no accept is still running
  // when an error is returned.
  auto s = srv.get();
  if (!c) return base::fail(c.error());
  if (!s) return base::fail(s.error());
  return Link{*c, *s};
}

// Besides proving both directions, the client's read of "pong" takes in whatever packets the
// bridge queued before it. Callers rely on this to get the ticket into the store.
void roundTrip(const Link& l) {
  ASSERT_TRUE(l.client->write(base::asBytes("ping")));
  std::uint8_t buf[4];
  ASSERT_TRUE(platform::net::readFull(*l.server, buf));
  EXPECT_EQ(base::asText(buf), "ping");
  ASSERT_TRUE(l.server->write(base::asBytes("pong")));
  ASSERT_TRUE(platform::net::readFull(*l.client, buf));
  EXPECT_EQ(base::asText(buf), "pong");
}

TEST(DrovikHandshakeTest, UniformDhThenTicketThenUniformDhAgain) {
  TempDir dir;
  auto store = *TicketStore::load(dir.path);
  testbed::drovik::Bridge bridge({.kB = kB});

  // The reply arrives one byte at a time; it is parsed once its MAC is complete.
  auto first = viaBridge(bridge, store, 1);
  ASSERT_TRUE(first) << first.error().text();
  roundTrip(*first);  // the ticket packet came ahead of "pong"
  EXPECT_EQ(bridge.dhHandshakes(), 1u);
  // The file is a JSON object keyed by the bridge's address. 232 characters is what a 144-byte
  // ticket payload takes in padded base32: 140 bytes give 224 characters, and the last 4 bytes
  // fill one more group of 8.
  auto file = nlohmann::json::parse(readText(store->filePath()));
  ASSERT_EQ(file.size(), 1u);
  std::string addr = file.begin().key();
  EXPECT_EQ(file[addr]["key-ticket"].get<std::string>().size(), 232u);

  // With the ticket, the client sends and goes on without waiting for any answer.
  {
    auto [a, b] = platform::net::pipe(1 << 20);
    // Tickets are looked up by remote address, so this new pipe must report the same one as the
    // first; otherwise the client would start a key exchange and wait.
    ASSERT_EQ(a->remoteAddr().text, addr);
    auto c = newClientConn(a, freshArgs(), store, std::chrono::seconds(5));
    ASSERT_TRUE(c) << c.error().text();
    // The ticket leaves the file as soon as it is used, before the bridge has seen anything, so it
    // cannot be sent twice from this store.
    EXPECT_EQ(nlohmann::json::parse(readText(store->filePath())).size(), 0u);
    ASSERT_TRUE((*c)->write(base::asBytes("ping")));
    // Accept starts only now: the handshake message and "ping" are both already waiting in the
    // pipe.
    auto s = bridge.accept(b, std::chrono::seconds(5));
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

TEST(DrovikHandshakeTest, BridgeRefusesAReplayedTicket) {
  TempDir dir;
  auto store = *TicketStore::load(dir.path);
  testbed::drovik::Bridge bridge({.kB = kB});
  auto first = viaBridge(bridge, store);
  ASSERT_TRUE(first);
  roundTrip(*first);  // reads the ticket packet
  // The copy has to be taken here, since the next handshake removes the ticket from the file.
  std::string saved = readText(store->filePath());

  auto [a1, b1] = platform::net::pipe(1 << 20);
  ASSERT_TRUE(newClientConn(a1, freshArgs(), store, std::chrono::seconds(5)));
  ASSERT_TRUE(bridge.accept(b1, std::chrono::seconds(5)));

  // The same ticket again, as if the file had been restored.
  ASSERT_TRUE(platform::fs::writeFileAtomic(store->filePath(), saved));
  // A second store is loaded because the first one has already used up its ticket; only a new load
  // picks up the restored file.
  auto again = *TicketStore::load(dir.path);
  auto [a2, b2] = platform::net::pipe(1 << 20);
  // The client side succeeds even with a spent ticket, as it waits for no answer. Only the bridge
  // can notice the replay.
  ASSERT_TRUE(newClientConn(a2, freshArgs(), again, std::chrono::seconds(5)));
  // Closing ends the bridge's input, so accept is not left waiting for more bytes.
  ASSERT_TRUE(a2->close());
  auto r = bridge.accept(b2, std::chrono::seconds(5));
  EXPECT_FALSE(r);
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

TEST(DrovikHandshakeTest, BadRepliesFailWithInvalidHandshake) {
  struct Case {
    const char* what;
    std::function<base::Bytes()> reply;
  } cases[] = {
      {"1532 bytes without the mark",
       [] {
         // 1532 is 192 bytes of key, 1308 of padding and 32 of mark and MAC, the longest such
         // message. With that much input and no mark, waiting for more cannot help, so the client
         // must fail.
         base::Bytes r(1532);
         crypto::randomBytes(r);
         return r;
       }},
      {"mark present, MAC wrong",
       [] {
         // Layout: 192 bytes in place of the key, 10 of padding, a valid 16-byte mark and 16 bytes
         // of 0xee as the MAC, 234 in all. The client finds the mark and must then reject the MAC.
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
    auto [a, b] = platform::net::pipe(1 << 20);
    // The client blocks until it has the reply, so it runs on its own thread. The explicit copy of
    // a is there because lambdas cannot capture structured bindings before C++20.
    auto client = std::async(std::launch::async, [&, a = a] {
      return newClientConn(a, freshArgs(), store, std::chrono::seconds(5));
    });
    ManualServer srv{b};
    srv.readClientMessage();
    ASSERT_TRUE(b->write(tc.reply()));
    auto c = client.get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "invalid handshake");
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

TEST(DrovikHandshakeTest, TicketMessageFollowsTheWireLayout) {
  TempDir dir;
  auto store = *TicketStore::load(dir.path);
  auto [a, b] = platform::net::pipe(1 << 20);
  base::Bytes payload(kTicketPacketPayload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 3);
  store->storeTicket(a->remoteAddr().text, payload);

  // The hour is sampled before and after the handshake: if it changes in between, the client used
  // one of the two values.
  std::vector<std::string> hours{epochHour()};
  auto c = newClientConn(a, freshArgs(), store, std::chrono::seconds(5));
  ASSERT_TRUE(c) << c.error().text();
  hours.push_back(epochHour());
  // Closing the client's end makes the read loop below stop with an error once the buffered
  // message has been drained.
  ASSERT_TRUE(a->close());
  base::Bytes wire;
  std::uint8_t buf[2048];
  for (int i = 0; i < 100; ++i) {
    auto n = b->read(buf);
    if (!n) break;
    wire.insert(wire.end(), buf, buf + *n);
  }
  // The MAC key is the client-to-server one of the ticket key's schedule.
  KeySchedule ks = keySchedule(base::ByteSpan(payload).first(kTicketKeyLength));
  // The first part of the payload is the key and stays off the wire; the remaining 112 bytes are
  // sent as the head. 112 + 1388 + 32 is again 1532.
  expectMarkedMessage(wire, base::ByteSpan(payload).subspan(kTicketKeyLength), ks.c2sMacKey,
                      1388, hours);
  EXPECT_EQ(nlohmann::json::parse(readText(store->filePath())).size(), 0u);
}

TEST(DrovikHandshakeTest, PacketsThatCameWithTheReplyAreReadFirst) {
  TempDir dir;
  auto store = *TicketStore::load(dir.path);
  auto [a, b] = platform::net::pipe(1 << 20);
  auto client = std::async(std::launch::async, [&, a = a] {
    return newClientConn(a, freshArgs(), store, std::chrono::seconds(5));
  });
  ManualServer srv{b};
  srv.readClientMessage();
  expectMarkedMessage(srv.clientMsg, base::ByteSpan(srv.clientMsg).first(uniformdh::Size), kB, 1308,
                      {epochHour()});

  // The server's half of the exchange: the client's public key X and a fresh key y give the shared
  // secret, whose SHA-256 is the master key on both sides.
  uniformdh::PublicKey x;
  ASSERT_TRUE(x.SetBytes(base::ByteSpan(srv.clientMsg).first(uniformdh::Size)));
  auto y = *uniformdh::GenerateKey(common::csrand::bytes);
  auto master = crypto::sha256(*uniformdh::Handshake(y, x));
  // No padding is asked for, so the reply is just the public key, the mark and the MAC.
  base::Bytes out = *makeMarkedMessage(y.wire(), 0, kB, epochHour());
  // Targets of 44 or 45 keep the burst short: reply and packets fit one read of the client.
  DkConn server(b, true, dist(44, 45), nullptr);
  server.initCrypto(master);
  auto burst = server.makeBurst(PacketType::payload, base::asBytes("hi"));
  out.insert(out.end(), burst.begin(), burst.end());
  ASSERT_LE(out.size(), kMaxHandshakeLength);
  // Reply and packets go out in a single write, so the client's handshake read picks up the burst
  // as well and has to keep it for later.
  ASSERT_TRUE(b->write(out));

  auto c = client.get();
  ASSERT_TRUE(c) << c.error().text();
  // The bridge now stays silent: the data must come from what is already buffered.
  ASSERT_TRUE(a->setReadDeadline(base::deadlineIn(std::chrono::seconds(2))));
  std::uint8_t buf[8];
  // The deadline sits on the pipe because DkConn itself refuses deadlines. If the handshake had
  // dropped the extra bytes, this read would time out instead of returning "hi".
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
  // The dial function ignores the address and hands out the prepared pipe end, which the test
  // keeps so that it can inspect it afterwards.
  DialFunc toPipe = [c = a](const std::string&, const std::string&) -> base::Result<ConnPtr> { return c; };
  EXPECT_FALSE((*cf)->Dial("tcp", "127.0.0.1:1", toPipe, *parsed));
  std::uint8_t x;
  // The closed kind shows that Dial closed its own end; the peer's hang-up alone would read as
  // eof.
  EXPECT_EQ(a->read(base::MutByteSpan(&x, 1)).error().kind(), base::ErrorKind::closed);
}

}  // namespace
}  // namespace zarn4::transports::drovik
