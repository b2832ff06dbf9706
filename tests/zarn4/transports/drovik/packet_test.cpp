/*
 * Checks the drovik packet layer without a handshake: both ends get the same fixed master key, and
 * tests then compare what goes over the pipe with the wire format. Outgoing bursts are recorded
 * and decoded by C2sDecoder, which has its own parsing and tag check. Incoming errors are provoked
 * with damaged bytes or with packets sealed under the right keys but of the wrong shape. Each
 * direction uses one continuous key stream, so packets must be built, sent and decoded in the same
 * order.
 */
#include "zarn4/transports/drovik/packet.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "base/thread.hpp"
#include "platform/net/pipe.hpp"
#include "tests/zarn4/transports/drovik/helpers.hpp"

namespace zarn4::transports::drovik {
namespace {

namespace crypto = platform::crypto;
using namespace testing_helpers;
using platform::net::ConnPtr;

// Any fixed 32 bytes would do; distinct values make a wrong offset or order show up.
const std::array<std::uint8_t, 32> kMaster = [] {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}();

struct Pair {
  std::shared_ptr<DkConn> client, server;
  // The raw pipe ends below the two connections. Tests use them to inject ready-made wire bytes
  // and to set deadlines, which DkConn does not accept.
  ConnPtr clientNet, serverNet;
};

// The flag passed to DkConn marks the server side and so decides which half of the key schedule it
// writes with. Only the client gets the sink, as only clients accept tickets.
Pair connected(std::shared_ptr<TicketSink> sink = nullptr) {
  auto [a, b] = platform::net::pipe(1 << 20);
  Pair p{std::make_shared<DkConn>(a, false, dist(), sink), std::make_shared<DkConn>(b, true, dist(), nullptr), a, b};
  p.client->initCrypto(kMaster);
  p.server->initCrypto(kMaster);
  return p;
}

// The client-to-server packets of a burst, decoded independently of DkConn.
struct WirePacket {
  std::size_t total, payload;
  std::uint8_t type;
};
struct C2sDecoder {
  KeySchedule ks = keySchedule(kMaster);
  // Declared after ks because it is initialised from it. As its position carries over, each burst
  // must be decoded exactly once and in the order written.
  crypto::AesCtr s{ks.c2sKey, ks.c2sIv};  // the key stream runs across bursts
  std::vector<WirePacket> decode(base::ByteSpan wire);
};
std::vector<WirePacket> C2sDecoder::decode(base::ByteSpan wire) {
  std::vector<WirePacket> out;
  while (!wire.empty()) {
    EXPECT_GE(wire.size(), kPacketOverhead);
    // A packet is a 16-byte tag, a 5-byte header and the body. Only the header is decrypted at
    // first, since it tells how long the body is.
    base::Bytes body(wire.begin() + kTagLength, wire.begin() + kPacketOverhead);
    auto enc = wire.subspan(kTagLength);
    s.apply(body, body);
    WirePacket p{base::getU16be(body.data()), base::getU16be(body.data() + 2), body[4]};
    // The tag covers the encrypted header and body, so it is computed over the wire bytes and not
    // over the decrypted copy.
    auto run = enc.first(kHeaderLength + p.total);
    auto tag = crypto::hmacSha256(ks.c2sMacKey, run);
    EXPECT_TRUE(crypto::ctEqual(base::ByteSpan(tag).first(16), wire.first(16)));
    base::Bytes rest(run.begin() + kHeaderLength, run.end());
    // The key stream goes on from where the header left it, five bytes further, so the body must
    // be decrypted after the header and in full, padding included.
    s.apply(rest, rest);
    for (std::size_t i = p.payload; i < p.total; ++i) EXPECT_EQ(rest[i], 0) << "padding is zero";
    out.push_back(p);
    wire = wire.subspan(kPacketOverhead + p.total);
  }
  return out;
}

TEST(DrovikPacketTest, KeyScheduleCutsHkdfExpand) {
  // The 144 bytes from an independent HKDF-Expand (empty info), then the cut.
  std::uint8_t okm[144];
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  ASSERT_NE(ctx, nullptr);
  std::size_t len = sizeof okm;
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  // Expand only: the master key is used directly as the pseudorandom key, with no extract step and
  // no salt.
  ASSERT_EQ(EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, kMaster.data(), static_cast<int>(kMaster.size())), 1);
  ASSERT_EQ(EVP_PKEY_derive(ctx, okm, &len), 1);
  EVP_PKEY_CTX_free(ctx);
  ASSERT_EQ(len, sizeof okm);

  KeySchedule ks = keySchedule(kMaster);
  auto at = [&](std::size_t off, std::size_t n) { return base::Bytes(okm + off, okm + off + n); };
  auto bytes = [](const auto& a) { return base::Bytes(a.begin(), a.end()); };
  // The lower half of each initial counter block is a big-endian 64-bit counter that starts at 1;
  // only the upper 8 bytes are derived. The cut adds up to 32 + 8 + 32 + 8 + 32 + 32 = 144.
  const base::Bytes one = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(bytes(ks.c2sKey), at(0, 32));
  EXPECT_EQ(base::Bytes(ks.c2sIv.begin(), ks.c2sIv.begin() + 8), at(32, 8));
  EXPECT_EQ(base::Bytes(ks.c2sIv.begin() + 8, ks.c2sIv.end()), one);
  EXPECT_EQ(bytes(ks.s2cKey), at(40, 32));
  EXPECT_EQ(base::Bytes(ks.s2cIv.begin(), ks.s2cIv.begin() + 8), at(72, 8));
  EXPECT_EQ(base::Bytes(ks.s2cIv.begin() + 8, ks.s2cIv.end()), one);
  EXPECT_EQ(bytes(ks.c2sMacKey), at(80, 32));
  EXPECT_EQ(bytes(ks.s2cMacKey), at(112, 32));
}

TEST(DrovikPacketTest, WriteIsOneBurstOfFullPacketsAndPadding) {
  auto rec = std::make_shared<RecordingConn>();
  DkConn c(rec, false, dist(), nullptr);
  c.initCrypto(kMaster);
  ASSERT_TRUE(c.write(base::Bytes(3000, 'x')));
  // An empty write is not a no-op: it still sends a burst, made of padding alone.
  ASSERT_TRUE(c.write({}));
  ASSERT_EQ(rec->writes.size(), 2u);

  // One decoder handles both recorded bursts, because the second continues the key stream of the
  // first.
  C2sDecoder dec;
  auto pk = dec.decode(rec->writes[0]);
  ASSERT_GE(pk.size(), 4u);
  // A full packet is 1448 bytes with 21 of overhead, which leaves 1427 for data. 3000 bytes
  // therefore split into 1427, 1427 and 146, and the packets after these carry only padding.
  EXPECT_EQ(pk[0].payload, 1427u);
  EXPECT_EQ(pk[1].payload, 1427u);
  EXPECT_EQ(pk[2].payload, 146u);
  for (std::size_t i = 0; i < pk.size(); ++i) {
    EXPECT_EQ(pk[i].type, 1);
    if (i >= 3) {
      EXPECT_EQ(pk[i].payload, 0u);
    } else {
      EXPECT_EQ(pk[i].total, pk[i].payload);
    }
  }
  auto empty = dec.decode(rec->writes[1]);
  ASSERT_GE(empty.size(), 1u);
  for (auto& p : empty) EXPECT_EQ(p.payload, 0u);
}

// Each pad is the body of one padding packet, which takes 21 bytes more on the wire. For burst 100
// and target 1448 the gap is 1348, so the pad is 1327. With target 50 the gap is -50, which wraps
// by 1448 to 1398 and gives 1377. A gap below 21 cannot hold even an empty packet, so 1448 is
// added and the padding is split over two packets.
TEST(DrovikPacketTest, PaddingPlan) {
  struct Case {
    std::size_t burst;
    int target;
    std::vector<std::size_t> pads;
  } cases[] = {
      {1448, 1448, {1427}},      // one packet of 1448 bytes
      {1440, 1448, {679, 714}},  // p = 8 -> 1456: 700 + 735 bytes
      {0, 21, {0}},
      {100, 1448, {1327}},
      {100, 50, {1377}},         // target below the tail wraps
      {10, 21, {679, 717}},      // p = 11 -> 1459
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paddingPlan(c.burst, c.target), c.pads) << c.burst << " " << c.target;
  }
}

TEST(DrovikPacketTest, BothDirectionsCarryBulkData) {
  auto p = connected();
  base::Bytes up(500000), down(300000);
  // The two directions use different multipliers, so data that ended up in the wrong stream would
  // not compare equal.
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 31);
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 17);
  // Both writers run on their own threads while this one reads, so each connection is read and
  // written at the same time. The upload goes out as twelve writes of 40000 bytes and one of
  // 20000.
  auto w1 = base::spawn([&] {
    for (std::size_t off = 0; off < up.size(); off += 40000) {
      ASSERT_TRUE(p.client->write(base::ByteSpan(up).subspan(off, std::min<std::size_t>(40000, up.size() - off))));
    }
  }).value();
  auto w2 = base::spawn([&] { ASSERT_TRUE(p.server->write(down)); }).value();
  base::Bytes gotUp(up.size()), gotDown(down.size());
  ASSERT_TRUE(platform::net::readFull(*p.server, gotUp));
  ASSERT_TRUE(platform::net::readFull(*p.client, gotDown));
  EXPECT_EQ(gotUp, up);
  EXPECT_EQ(gotDown, down);
}

TEST(DrovikPacketTest, PacketArrivingInPiecesIsDecodedAtItsLastByte) {
  auto [a, b] = platform::net::pipe();
  auto server = std::make_shared<DkConn>(a, true, dist(), nullptr);
  // With one byte per read, the client needs at least 27 reads of the pipe, 21 for the overhead
  // and 6 for "pieces", before it can return anything.
  auto client = std::make_shared<DkConn>(std::make_shared<TrickleConn>(b, 1), false, dist(), nullptr);
  server->initCrypto(kMaster);
  client->initCrypto(kMaster);
  ASSERT_TRUE(server->write(base::asBytes("pieces")));
  std::uint8_t buf[16];
  auto n = client->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(base::asText(base::ByteSpan(buf, *n)), "pieces");
}

// Flipping one bit anywhere in a packet fails the read; a length that stays in range fails
// once the bytes it announces (here: the following padding) have arrived.
TEST(DrovikPacketTest, CorruptedPacketsAreRefused) {
  // Bytes 0 to 15 are the tag, 16 and 17 the total length, 18 and 19 the payload length, 20 the
  // type, and the data starts at 21. In counter mode a flipped wire bit flips the same plaintext
  // bit: 0x80 at 16 turns a total of 8 into 32776, which is out of range, while 0x01 at 17 turns
  // it into 9, so the reader takes one byte too many and the tag no longer matches.
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t bit;
  } cases[] = {
      {"tag", 3, 0x01},
      {"total length out of range", 16, 0x80},
      {"payload length above total", 18, 0x40},
      {"type", 20, 0x02},
      {"payload", 22, 0x10},
      {"last padding byte", 0, 0x01},  // offset 0 stands for the last byte
      {"total length in range", 17, 0x01},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto rec = std::make_shared<RecordingConn>();
    DkConn writer(rec, false, dist(), nullptr);
    writer.initCrypto(kMaster);
    ASSERT_TRUE(writer.write(base::asBytes("payload!")));
    base::Bytes wire = rec->writes[0];
    std::size_t at = tc.offset == 0 ? wire.size() - 1 : tc.offset;
    wire[at] ^= tc.bit;

    auto [a, b] = platform::net::pipe(1 << 20);
    DkConn reader(b, true, dist(), nullptr);
    reader.initCrypto(kMaster);
    ASSERT_TRUE(a->write(wire));
    // With the writer closed, a reader that wants more bytes than were sent gets an end of input
    // instead of blocking.
    ASSERT_TRUE(a->close());
    std::uint8_t buf[64];
    // An intact packet ahead of the damaged one is still delivered.
    auto n = reader.read(buf);
    // This branch is taken when the damage lies in the padding packet at the end: the data packet
    // before it is valid, and the error comes with the next read.
    if (n) {
      EXPECT_EQ(base::asText(base::ByteSpan(buf, *n)), "payload!");
      n = reader.read(buf);
    }
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "drovik: invalid packet");
    // The failure sticks.
    EXPECT_FALSE(reader.read(buf));
  }
}

TEST(DrovikPacketTest, ControlPacketsOfTheWrongShapeAreRefused) {
  struct Case {
    std::uint8_t type;
    // A ticket must be 144 bytes and a seed 32, so 143 and 31 are one short. Types 3 and 0 are
    // refused whatever their length.
    std::size_t len;
  } cases[] = {{2, 143}, {4, 31}, {3, 1}, {0, 5}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(int(tc.type));
    auto p = connected();
    // The packet is made with the server's own keys and written below DkConn, so its tag is valid
    // and only its type or length can be the reason for the refusal.
    ASSERT_TRUE(p.serverNet->write(p.server->makeBurst(static_cast<PacketType>(tc.type), base::Bytes(tc.len, 1))));
    std::uint8_t buf[8];
    auto n = p.client->read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "drovik: invalid packet");
  }
  // A server-side connection takes no tickets or seeds.
  auto p = connected();
  // This seed has the right length; it is refused because of its direction.
  ASSERT_TRUE(p.clientNet->write(p.client->makeBurst(PacketType::prngSeed, base::Bytes(32, 1))));
  std::uint8_t buf[8];
  EXPECT_EQ(p.server->read(buf).error().text(), "drovik: invalid packet");
}

// One server-to-client packet built from the wire layout, its tag optionally damaged.
base::Bytes s2cPacket(crypto::AesCtr& s, const KeySchedule& ks, std::uint8_t type,
                      std::size_t payload, std::size_t padding, bool badTag = false) {
  base::Bytes run;
  base::ByteWriter w(run);
  w.u16be(static_cast<std::uint16_t>(payload + padding)).u16be(static_cast<std::uint16_t>(payload));
  w.u8(type).zeros(payload + padding);
  // Encrypting moves the caller's key stream on, so packets must be built in the order in which
  // they are sent. A damaged tag does not upset this, since it is changed only after encryption.
  s.apply(run, run);
  auto tag = crypto::hmacSha256(ks.s2cMacKey, run);
  base::Bytes out(tag.begin(), tag.begin() + kTagLength);
  if (badTag) out[5] ^= 0x20;
  out.insert(out.end(), run.begin(), run.end());
  return out;
}

// A packet with no body that is the last thing received is judged at once, not left
// waiting for bytes that may never come.
TEST(DrovikPacketTest, BodilessPacketAtTheEndIsJudgedAtOnce) {
  struct Case {
    const char* what;
    std::uint8_t type;
    bool badTag;
  } cases[] = {{"type 3", 3, false}, {"type 1, bad tag", 1, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto p = connected();
    KeySchedule ks = keySchedule(kMaster);
    crypto::AesCtr s(ks.s2cKey, ks.s2cIv);
    // A valid packet with 2 bytes of data and 3 of padding comes first, followed in the same write
    // by a packet that is nothing but its 21 bytes of overhead.
    auto wire = s2cPacket(s, ks, 1, 2, 3);
    auto last = s2cPacket(s, ks, tc.type, 0, 0, tc.badTag);
    ASSERT_EQ(last.size(), kPacketOverhead);
    wire.insert(wire.end(), last.begin(), last.end());
    ASSERT_TRUE(p.serverNet->write(wire));
    // The bridge stays silent; a read that waited for more would time out.
    ASSERT_TRUE(p.clientNet->setReadDeadline(base::deadlineIn(std::chrono::seconds(5))));
    std::uint8_t buf[8];
    auto n = p.client->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    // The bad packet does not cost the caller the two bytes before it: they are delivered first,
    // and the error comes with this read.
    n = p.client->read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "drovik: invalid packet");
  }
}

TEST(DrovikPacketTest, TicketsGoToTheStoreAndSeedsAreTaken) {
  struct Sink : TicketSink {
    std::vector<std::pair<std::string, base::Bytes>> got;
    void storeTicket(const std::string& addr, base::ByteSpan payload) override {
      // The payload is only a view, so the sink copies it in order to keep it beyond the call.
      got.emplace_back(addr, base::Bytes(payload.begin(), payload.end()));
    }
  };
  auto sink = std::make_shared<Sink>();
  auto p = connected(sink);
  base::Bytes ticket(144);
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<std::uint8_t>(i);
  // The three bursts are appended in the order in which they were made, as the server's key stream
  // requires.
  base::Bytes out = p.server->makeBurst(PacketType::newTicket, ticket);
  auto seed = p.server->makeBurst(PacketType::prngSeed, base::Bytes(32, 9));
  auto data = p.server->makeBurst(PacketType::payload, base::asBytes("after"));
  out.insert(out.end(), seed.begin(), seed.end());
  out.insert(out.end(), data.begin(), data.end());
  ASSERT_TRUE(p.serverNet->write(out));
  std::uint8_t buf[8];
  // A single read handles the ticket and the seed on the way and returns only the payload data
  // behind them.
  auto n = p.client->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(base::asText(base::ByteSpan(buf, *n)), "after");
  ASSERT_EQ(sink->got.size(), 1u);
  // The ticket is filed under the bridge's address as the client sees it, the same key that a
  // later connection uses to look it up.
  EXPECT_EQ(sink->got[0].first, p.clientNet->remoteAddr().text);
  EXPECT_EQ(sink->got[0].second, ticket);
}

TEST(DrovikPacketTest, DeadlinesAreNotSupported) {
  auto p = connected();
  auto d = base::deadlineIn(std::chrono::seconds(1));
  // The list calls all three setters before the loop starts, and each must report the same error
  // instead of silently ignoring the deadline.
  for (auto st : {p.client->setDeadline(d), p.client->setReadDeadline(d), p.client->setWriteDeadline(d)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "drovik: operation not supported");
  }
}

}  // namespace
}  // namespace zarn4::transports::drovik
