/*
 * Round-trips packets through an in-memory buffer: makePacket or appendRawFrame adds encoded
 * frames to wire_, and drain runs decodePackets over it and collects the type and payload of what
 * comes out. Encoder and decoder are built from one key, and the decoder keeps its place between
 * calls. Decoding removes consumed bytes from wire_, so the tests judge progress by what is left
 * there as well as by the packets delivered.
 */
#include "zarn4/transports/zarn4/framing/packet.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace zarn4::transports::zarn4::framing {
namespace {

class PacketTest : public ::testing::Test {
 protected:
  // Frames raw packet bytes, bypassing makePacket, to build malformed packets.
  void appendRawFrame(base::Bytes& out, base::ByteSpan pkt) {
    // The offset is taken before the resize and the span after it, because growing the buffer can
    // move its storage.
    std::size_t at = out.size();
    out.resize(at + pkt.size() + kFrameOverhead);
    ASSERT_TRUE(enc_.encode(base::MutByteSpan(out).subspan(at), pkt));
  }
  // Returns the packets delivered before any error and puts the outcome in st, so a test can check
  // both. Payloads are copied into strings to outlast the callback.
  std::vector<std::pair<int, std::string>> drain(base::Status& st) {
    std::vector<std::pair<int, std::string>> got;
    st = decodePackets(dec_, wire_, [&](const Packet& p) {
      got.emplace_back(p.type, std::string(base::asText(p.payload)));
    });
    return got;
  }

  static std::array<std::uint8_t, kKeyMaterialLength> testKey() {
    std::array<std::uint8_t, kKeyMaterialLength> k;
    std::iota(k.begin(), k.end(), std::uint8_t{0x90});
    return k;
  }
  // Must stay ahead of enc_ and dec_: members are initialised in declaration order and both
  // initialisers read the key.
  std::array<std::uint8_t, kKeyMaterialLength> key_ = testKey();
  Encoder enc_ = newEncoder(key_);
  Decoder dec_ = newDecoder(key_);
  base::Bytes wire_;
};

TEST_F(PacketTest, FullFramesFromPaddingOrPayload) {
  base::Bytes data(kMaxPacketPayloadLength, 'x');
  ASSERT_TRUE(makePacket(enc_, wire_, PacketType::payload, {}, kMaxPacketPayloadLength));
  EXPECT_EQ(wire_.size(), kMaximumSegmentLength);
  ASSERT_TRUE(makePacket(enc_, wire_, PacketType::payload, data, 0));
  EXPECT_EQ(wire_.size(), 2 * kMaximumSegmentLength);
  ASSERT_TRUE(makePacket(enc_, wire_, PacketType::prngSeed, base::Bytes(24, 's'), 0));
  EXPECT_EQ(wire_.size(), 2 * kMaximumSegmentLength + kSeedFrameLength);

  base::Status st;
  auto got = drain(st);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(got.size(), 3u);
  // A frame of nothing but padding is still delivered, with an empty payload.
  EXPECT_EQ(got[0], std::make_pair(0, std::string()));
  EXPECT_EQ(got[1], std::make_pair(0, std::string(kMaxPacketPayloadLength, 'x')));
  EXPECT_EQ(got[2], std::make_pair(1, std::string(24, 's')));
  EXPECT_TRUE(wire_.empty());
}

// Unknown types are delivered for the caller to skip; padding after the payload is ignored.
TEST_F(PacketTest, UnknownTypeIsPassedOverAndLaterFramesStillDecode) {
  ASSERT_TRUE(makePacket(enc_, wire_, 7, base::asBytes("odd"), 10));
  ASSERT_TRUE(makePacket(enc_, wire_, PacketType::payload, base::asBytes("after"), 3));
  base::Status st;
  auto got = drain(st);
  ASSERT_TRUE(st);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(7, std::string("odd")));
  EXPECT_EQ(got[1], std::make_pair(0, std::string("after")));
}

TEST_F(PacketTest, MalformedPacketsEndDecodingAfterEarlierPackets) {
  struct Case {
    base::Bytes pkt;
    std::string err;
  };
  // A packet starts with one type byte and a two-byte big-endian length. The first case claims 5
  // payload bytes but carries 4; the other two are shorter than the 3-byte header.
  const Case cases[] = {
      {{0, 0, 5, 'a', 'b', 'c', 'd'}, "packet: Invalid payload length: 5"},
      {{0, 0}, "packet: Invalid packet length: 2"},
      {{}, "packet: Invalid packet length: 0"},
  };
  for (const auto& c : cases) {
    // Both ends restart from the same key, so a decoder stopped by the previous case's bad packet
    // is not reused.
    enc_ = newEncoder(key_);
    dec_ = newDecoder(key_);
    wire_.clear();
    ASSERT_TRUE(makePacket(enc_, wire_, PacketType::payload, base::asBytes("good"), 0));
    appendRawFrame(wire_, c.pkt);
    base::Status st;
    auto got = drain(st);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, "good");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.err);
  }
}

// A frame split across reads: its length is consumed with the first piece, so the rest must
// continue from where the first call stopped.
TEST_F(PacketTest, PartialFrameStaysBufferedAcrossCalls) {
  base::Bytes all;
  ASSERT_TRUE(makePacket(enc_, all, PacketType::payload, base::asBytes("one"), 0));
  ASSERT_TRUE(makePacket(enc_, all, PacketType::payload, base::asBytes("two"), 40));
  // The first frame is the minimum plus the 3 bytes of "one". The 5 bytes after it are the second
  // frame's 2-byte length and 3 bytes of its body.
  const std::size_t cut = kMinPacketFrameLength + 3 + 5;
  wire_.assign(all.begin(), all.begin() + cut);

  base::Status st;
  auto got = drain(st);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isAgain(st.error()));
  EXPECT_EQ(wire_.size(), 3u);  // the second frame's body so far, its length consumed

  wire_.insert(wire_.end(), all.begin() + cut, all.end());
  // This has to be the same decoder: it remembers the length already taken from wire_, which a new
  // one would try to read from body bytes.
  got = drain(st);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "two");
}

TEST(PacketDeathTest, OversizedPacketStopsTheProcess) {
  std::array<std::uint8_t, kKeyMaterialLength> key{};
  Encoder enc = newEncoder(key);
  base::Bytes out;
  // 1000 + 428 is 1428, one over the limit. The statement runs in a child process, and the pattern
  // is a regular expression matched against its stderr, hence the escapes.
  EXPECT_DEATH((void)makePacket(enc, out, PacketType::payload, base::Bytes(1000, 0), 428),
               "BUG: makePacket\\(\\) len\\(data\\) \\+ padLen > maxPacketPayloadLength: "
               "1000 \\+ 428 > 1427");
}

}  // namespace
}  // namespace zarn4::transports::zarn4::framing
