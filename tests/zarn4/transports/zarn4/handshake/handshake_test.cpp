#include "zarn4/transports/zarn4/handshake/handshake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/encoding/encoding.hpp"

namespace zarn4::transports::zarn4::handshake {
namespace {

namespace skeld = common::skeld;
using namespace std::chrono_literals;
using ::testing::MatchesRegex;

constexpr std::int64_t kNow = 1'700'000'000;  // 0.22 hours into its hour

skeld::Keypair keypair(bool elligator) {
  auto kp = skeld::NewKeypair(elligator);
  EXPECT_TRUE(kp);
  return *kp;
}

// Each side gets its own clocks, so the client's can be set off against the bridge's.
struct FakeClocks {
  std::int64_t unix = kNow;
  base::Clock::time_point mono = base::Clock::now();
  Options options(int padLength = -1) {
    return Options{Clocks{[this] { return unix; }, [this] { return mono; }}, padLength};
  }
};

class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() {
    auto id = skeld::NewNodeID(base::Bytes(20, 0x42));
    EXPECT_TRUE(id);
    nodeID_ = *id;
  }

  ClientHandshake client(int pad = -1) {
    return ClientHandshake(nodeID_, identity_.publicKey(), clientKey_, clientClock_.options(pad));
  }
  ServerHandshake server(int pad = -1) {
    return ServerHandshake(nodeID_, identity_, serverKey_, serverClock_.options(pad));
  }
  // Feeds the message to a fresh server in one piece.
  base::Result<skeld::KeySeed> serverParse(base::ByteSpan msg) {
    auto s = server();
    return s.parseClientHandshake(filter_, msg);
  }
  static std::string errText(const base::Error& e) { return e.text(); }

  skeld::NodeID nodeID_;
  skeld::Keypair identity_ = keypair(false);
  skeld::Keypair clientKey_ = keypair(true);
  skeld::Keypair serverKey_ = keypair(true);
  FakeClocks clientClock_, serverClock_;
  common::replayfilter::ReplayFilter filter_{1, 2, 3h};
};

TEST_F(HandshakeTest, BothSidesAgreeAtThePaddingLimits) {
  struct Case {
    int clientPad, serverPad;
    std::size_t clientLen, serverLen;
  };
  const Case cases[] = {{77, 0, 141, 96}, {8128, 8051, 8192, 8147}, {1000, 200, 1064, 296}};
  for (const auto& c : cases) {
    clientKey_ = keypair(true);  // a fresh message, not a replay
    auto cl = client(c.clientPad);
    auto msg = cl.generateHandshake();
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->size(), c.clientLen);

    auto sv = server(c.serverPad);
    auto serverSeed = sv.parseClientHandshake(filter_, *msg);
    ASSERT_TRUE(serverSeed) << serverSeed.error().text();
    auto reply = sv.generateHandshake();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), c.serverLen);

    // The seed frame and a data frame follow in the same read; they are not the message's.
    base::Bytes stream = *reply;
    stream.resize(stream.size() + kInlineSeedFrameLength + 30, 0xee);
    auto got = cl.parseServerHandshake(stream);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->length, c.serverLen);
    EXPECT_EQ(got->keySeed, *serverSeed);
  }
}

TEST_F(HandshakeTest, MessagesSplitAcrossReads) {
  auto cl = client(500);
  auto msg = *cl.generateHandshake();
  auto sv = server(300);
  for (std::size_t have : {1, 63, 64, 65, 140, 141, 400, 563}) {
    auto r = sv.parseClientHandshake(filter_, base::ByteSpan(msg).first(have));
    ASSERT_FALSE(r);
    ASSERT_TRUE(isNotFoundYet(r.error())) << have << ": " << r.error().text();
    ASSERT_EQ(r.error().kind(), base::ErrorKind::need_input);
    ASSERT_EQ(r.error().text(), kErrMarkNotFoundYetText);
  }
  // A fatal error that happens to share the text is not a request for more input.
  EXPECT_FALSE(isNotFoundYet(base::Error(std::string(kErrMarkNotFoundYetText))));
  auto seed = sv.parseClientHandshake(filter_, msg);
  ASSERT_TRUE(seed) << seed.error().text();

  auto reply = *sv.generateHandshake();
  for (std::size_t have : {1, 95, 96, 200, 395}) {
    auto r = cl.parseServerHandshake(base::ByteSpan(reply).first(have));
    ASSERT_FALSE(r);
    ASSERT_TRUE(isNotFoundYet(r.error())) << have << ": " << r.error().text();
  }
  auto got = cl.parseServerHandshake(reply);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->keySeed, *seed);
}

// The client must stop after its MAC; anything more hides the mark from the server's tail check
// until the limit, where the message is refused.
TEST_F(HandshakeTest, TrailingBytesAreRefusedAtTheLimit) {
  auto msg = *client(200).generateHandshake();
  msg.push_back(0);
  auto sv = server();
  auto r = sv.parseClientHandshake(filter_, msg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotFoundYet(r.error()));
  msg.resize(kMaxHandshakeLength - 1, 0);
  r = sv.parseClientHandshake(filter_, msg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotFoundYet(r.error()));
  msg.resize(kMaxHandshakeLength + 100, 0);
  r = sv.parseClientHandshake(filter_, msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "handshake: Failed to find M_[C,S]");
}

TEST_F(HandshakeTest, ClockSkewOfOneHourIsAcceptedAndTwoRefused) {
  struct Case {
    std::int64_t skew;
    bool accepted;
  };
  const Case cases[] = {{0, true}, {3600, true}, {-3600, true}, {7200, false}, {-7200, false}};
  for (const auto& c : cases) {
    clientKey_ = keypair(true);
    clientClock_.unix = kNow + c.skew;
    auto cl = client();
    auto msg = *cl.generateHandshake();
    auto sv = server();
    auto seed = sv.parseClientHandshake(filter_, msg);
    if (!c.accepted) {
      ASSERT_FALSE(seed) << "skew " << c.skew;
      EXPECT_EQ(seed.error().text(), "handshake: Failed to find M_[C,S]");
      continue;
    }
    ASSERT_TRUE(seed) << "skew " << c.skew << ": " << seed.error().text();
    // The reply's MAC uses the client's hour, so the client accepts it.
    auto got = cl.parseServerHandshake(*sv.generateHandshake());
    ASSERT_TRUE(got) << "skew " << c.skew << ": " << got.error().text();
  }
}

TEST_F(HandshakeTest, ReplayIsRefusedEvenAfterTheWallClockIsSetBack) {
  auto msg = *client().generateHandshake();
  ASSERT_TRUE(serverParse(msg));

  auto again = serverParse(msg);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "handshake: Replay detected");

  // Back by most of an hour: the hour string is still accepted and the filter still holds it.
  serverClock_.unix -= 3000;
  serverClock_.mono += 10min;
  again = serverParse(msg);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "handshake: Replay detected");

  // Three hours on the monotonic clock later the entry has expired.
  serverClock_.mono += 3h;
  EXPECT_TRUE(serverParse(msg));
}

TEST_F(HandshakeTest, WrongServerMacReportsBothValues) {
  auto cl = client();
  auto msg = *cl.generateHandshake();
  auto sv = server(100);
  ASSERT_TRUE(sv.parseClientHandshake(filter_, msg));
  auto reply = *sv.generateHandshake();
  reply.back() ^= 0x01;
  const std::string received = platform::encoding::hexEncode(base::ByteSpan(reply).last(16));

  auto got = cl.parseServerHandshake(reply);
  ASSERT_FALSE(got);
  EXPECT_THAT(errText(got.error()),
              MatchesRegex("handshake: MAC mismatch: Dervied: [0-9a-f]{32} Received: " + received +
                           "\\."));
}

// A bridge that knows B but not b computes a valid mark and MAC, but not the Auth.
TEST_F(HandshakeTest, WrongAuthReportsBothValues) {
  auto cl = client();
  auto msg = *cl.generateHandshake();
  skeld::Keypair impostor(identity_.publicKey(), keypair(false).privateKey());
  ServerHandshake sv(nodeID_, impostor, serverKey_, serverClock_.options());
  ASSERT_TRUE(sv.parseClientHandshake(filter_, msg));
  auto reply = *sv.generateHandshake();
  const std::string received = platform::encoding::hexEncode(base::ByteSpan(reply).subspan(32, 32));

  auto got = cl.parseServerHandshake(reply);
  ASSERT_FALSE(got);
  EXPECT_THAT(errText(got.error()),
              MatchesRegex("handshake: skeld AUTH mismatch: Derived: [0-9a-f]{64} Received:" +
                           received + "\\."));
}

TEST_F(HandshakeTest, OtherBridgeNeverFindsTheMark) {
  auto msg = *client().generateHandshake();
  auto otherID = skeld::NewNodeID(base::Bytes(20, 0x43));
  ServerHandshake sv(*otherID, identity_, serverKey_, serverClock_.options());
  auto r = sv.parseClientHandshake(filter_, msg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotFoundYet(r.error()));
}

// Round trips cannot catch a layout both ends share by mistake; check the bytes against an
// independent computation: key B || node ID, mark = HMAC(X')[:16], MAC over all before it and
// the decimal hour string.
TEST_F(HandshakeTest, WireLayoutOfBothMessages) {
  base::Bytes key(identity_.publicKey().bytes.begin(), identity_.publicKey().bytes.end());
  key.insert(key.end(), nodeID_.bytes.begin(), nodeID_.bytes.end());
  auto hmac16 = [&](base::ByteSpan data) {
    auto d = platform::crypto::hmacSha256(key, data);
    return base::Bytes(d.begin(), d.begin() + 16);
  };
  auto part = [](const base::Bytes& m, std::size_t at, std::size_t n) {
    return base::Bytes(m.begin() + at, m.begin() + at + n);
  };
  const std::string hour = std::to_string(kNow / 3600);

  auto cl = client(77);
  auto msg = *cl.generateHandshake();
  ASSERT_EQ(msg.size(), 141u);
  const auto& xRepr = clientKey_.representative()->bytes;
  EXPECT_EQ(part(msg, 0, 32), base::Bytes(xRepr.begin(), xRepr.end()));
  EXPECT_EQ(part(msg, 109, 16), hmac16(base::ByteSpan(msg).first(32)));
  base::Bytes macInput(msg.begin(), msg.begin() + 125);
  macInput.insert(macInput.end(), hour.begin(), hour.end());
  EXPECT_EQ(part(msg, 125, 16), hmac16(macInput));

  auto sv = server(10);
  auto seed = sv.parseClientHandshake(filter_, msg);
  ASSERT_TRUE(seed);
  auto reply = *sv.generateHandshake();
  ASSERT_EQ(reply.size(), 106u);
  const auto& yRepr = serverKey_.representative()->bytes;
  EXPECT_EQ(part(reply, 0, 32), base::Bytes(yRepr.begin(), yRepr.end()));
  auto x = skeld::ServerHandshake(clientKey_.publicKey(), serverKey_, identity_, nodeID_);
  ASSERT_TRUE(x.ok);
  EXPECT_EQ(part(reply, 32, 32), base::Bytes(x.auth.begin(), x.auth.end()));
  EXPECT_EQ(*seed, x.keySeed);
  EXPECT_EQ(part(reply, 74, 16), hmac16(base::ByteSpan(reply).first(32)));
  macInput.assign(reply.begin(), reply.begin() + 90);
  macInput.insert(macInput.end(), hour.begin(), hour.end());
  EXPECT_EQ(part(reply, 90, 16), hmac16(macInput));
}

TEST(FindMarkMacTest, Windows) {
  const base::Bytes mark(16, 0xaa);
  base::Bytes buf(100, 0);
  std::fill_n(buf.begin() + 40, 16, 0xaa);
  struct Case {
    std::size_t len, start, maxPos;
    bool fromTail;
    std::ptrdiff_t want;
  };
  const Case cases[] = {
      {100, 10, 8192, false, 40},   // first occurrence
      {72, 10, 8192, false, 40},    // room for the MAC exactly
      {71, 10, 8192, false, -1},    // mark found, no room for the MAC
      {100, 41, 8192, false, -1},   // starts past it
      {72, 10, 8192, true, 40},     // tail: the mark just before the last 16 bytes
      {100, 10, 8192, true, -1},    // tail elsewhere
      {100, 10, 72, true, 40},      // the maximum bounds the tail too
      {100, 101, 8192, false, -1},  // start beyond the buffer
      {60, 40, 8192, false, -1},    // window shorter than mark + MAC
  };
  for (const auto& c : cases) {
    base::Bytes b(buf.begin(), buf.begin() + c.len);
    EXPECT_EQ(findMarkMac(mark, b, c.start, c.maxPos, c.fromTail), c.want)
        << "len " << c.len << " start " << c.start << " max " << c.maxPos << " tail " << c.fromTail;
  }
}

}  // namespace
}  // namespace zarn4::transports::zarn4::handshake
