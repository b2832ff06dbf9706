#include "zarn4/transports/zarn4/framing/framing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <numeric>

namespace zarn4::transports::zarn4::framing {
namespace {

class FramingTest : public ::testing::Test {
 protected:
  FramingTest() {
    payload_.resize(kMaximumFramePayloadLength + 1);
    for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<std::uint8_t>(i * 13);
  }

  base::Bytes frame(std::size_t payloadLen) {
    base::Bytes f(payloadLen + kFrameOverhead);
    auto n = enc_.encode(f, base::ByteSpan(payload_).first(payloadLen));
    EXPECT_TRUE(n) << n.error().text();
    return f;
  }
  base::Result<std::size_t> decode(base::ByteReader& in) { return dec_.decode(out_, in); }
  base::ByteSpan payload(std::size_t n) const { return base::ByteSpan(payload_).first(n); }
  base::ByteSpan decoded(std::size_t n) const { return base::ByteSpan(out_).first(n); }
  static bool same(base::ByteSpan a, base::ByteSpan b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  // The masks an independent generator over the same seed gives for frames 1, 2, ...
  std::vector<std::uint16_t> masks(int n) const {
    common::drbg::Seed s;
    std::copy_n(key_.begin() + 48, 24, s.bytes.begin());
    common::drbg::HashDrbg d(s);
    std::vector<std::uint16_t> m;
    for (int i = 0; i < n; ++i) m.push_back(base::getU16be(d.nextBlock().data()));
    return m;
  }

  static std::array<std::uint8_t, kKeyMaterialLength> testKey() {
    std::array<std::uint8_t, kKeyMaterialLength> k;
    std::iota(k.begin(), k.end(), std::uint8_t{0x21});
    return k;
  }
  std::array<std::uint8_t, kKeyMaterialLength> key_ = testKey();
  Encoder enc_ = newEncoder(key_);
  Decoder dec_ = newDecoder(key_);
  base::Bytes payload_;
  std::array<std::uint8_t, kMaximumFramePayloadLength> out_{};
};

TEST_F(FramingTest, SizesAtTheLimits) {
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, kMaximumFramePayloadLength}) {
    base::Bytes f = frame(len);
    ASSERT_EQ(f.size(), len + 18);
    base::ByteReader in(f);
    auto n = decode(in);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, len);
    EXPECT_TRUE(same(decoded(len), payload(len)));
    EXPECT_TRUE(in.empty());
  }

  base::Bytes big(2000);
  auto tooLong = enc_.encode(big, payload(1431));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "framing: Invalid payload length: 1431");

  base::Bytes small(17);
  auto shortBuf = enc_.encode(small, payload(0));
  EXPECT_FALSE(shortBuf);
  // Refusals leave the counter alone: the next frame still decodes.
  base::Bytes f = frame(5);
  base::ByteReader in(f);
  EXPECT_TRUE(decode(in));
}

// The wire form is exactly the masked box length followed by libsodium's secretbox under the
// prefix and a counter that starts at 1.
TEST_F(FramingTest, WireFormIsMaskedLengthAndCounterNonceSecretbox) {
  ASSERT_GE(sodium_init(), 0);
  const auto m = masks(2);
  for (std::uint64_t counter : {1u, 2u}) {
    const std::size_t len = counter == 1 ? 0 : 100;
    base::Bytes f = frame(len);
    EXPECT_EQ(base::getU16be(f.data()) ^ m[counter - 1], len + 16);

    std::uint8_t nonce[24];
    std::copy_n(key_.begin() + 32, 16, nonce);
    base::putU64be(nonce + 16, counter);
    base::Bytes want(len + 16);
    crypto_secretbox_easy(want.data(), payload_.data(), len, nonce, key_.data());
    EXPECT_TRUE(same(base::ByteSpan(f).subspan(2), want)) << "counter " << counter;
  }
}

TEST_F(FramingTest, OneByteAtATime) {
  base::Bytes f = frame(300);
  std::size_t consumed = 0;
  for (std::size_t have = 1; have <= f.size(); ++have) {
    base::ByteReader in(base::ByteSpan(f).subspan(consumed, have - consumed));
    auto n = decode(in);
    consumed += (have - consumed) - in.remaining();
    if (have < f.size()) {
      ASSERT_FALSE(n);
      ASSERT_TRUE(isAgain(n.error())) << n.error().text();
      // The length is consumed once, as soon as it is complete; the body only when whole.
      ASSERT_EQ(consumed, have >= 2 ? 2u : 0u);
    } else {
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, 300u);
      EXPECT_TRUE(same(decoded(300), payload(300)));
    }
  }
}

TEST_F(FramingTest, TwoFramesInOneBuffer) {
  base::Bytes buf = frame(10);
  base::Bytes second = frame(20);
  buf.insert(buf.end(), second.begin(), second.end());
  base::ByteReader in(buf);
  auto a = decode(in);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 10u);
  auto b = decode(in);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, 20u);
  EXPECT_TRUE(same(decoded(20), payload(20)));
  EXPECT_TRUE(in.empty());
}

// A corrupt length is never reported as such: the decoder waits for some length in the valid
// range and then fails authentication, whatever follows.
TEST_F(FramingTest, FlippedLengthBitWaitsThenFailsAsTagMismatch) {
  for (std::uint16_t flip : {0x8000, 0x0400, 0x0001, 0x0010}) {
    Encoder enc = newEncoder(key_);
    Decoder dec = newDecoder(key_);
    base::Bytes stream;
    for (int i = 0; i < 3; ++i) {
      base::Bytes f(kMaximumSegmentLength);
      auto n = enc.encode(f, payload(kMaximumFramePayloadLength));
      ASSERT_TRUE(n);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    stream[0] ^= static_cast<std::uint8_t>(flip >> 8);
    stream[1] ^= static_cast<std::uint8_t>(flip);

    // Offer one more byte per call; the length is consumed by the first call.
    base::ByteReader first(base::ByteSpan(stream).first(2));
    auto r = dec.decode(out_, first);
    ASSERT_FALSE(r);
    ASSERT_TRUE(isAgain(r.error()));
    std::size_t body = 0;
    while (body < stream.size() - 2) {
      ++body;
      base::ByteReader in(base::ByteSpan(stream).subspan(2, body));
      r = dec.decode(out_, in);
      if (r || !isAgain(r.error())) break;
    }
    ASSERT_FALSE(r) << "flip " << flip;
    EXPECT_EQ(r.error().text(), "framing: Poly1305 tag mismatch") << "flip " << flip;
    EXPECT_GE(body, 16u);
    EXPECT_LE(body, 1446u);
  }
}

TEST_F(FramingTest, FlippedTagOrCiphertextBitFails) {
  for (std::size_t at : {std::size_t{2}, std::size_t{17}, std::size_t{18}, std::size_t{60}}) {
    Encoder enc = newEncoder(key_);
    Decoder dec = newDecoder(key_);
    base::Bytes f(61);
    ASSERT_TRUE(enc.encode(f, payload(43)));
    f[at] ^= 0x20;
    base::ByteReader in(f);
    auto r = dec.decode(out_, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "framing: Poly1305 tag mismatch") << "byte " << at;
  }
}

TEST_F(FramingTest, OtherDirectionsKeyDoesNotDecode) {
  auto other = key_;
  other[0] ^= 1;
  Decoder dec = newDecoder(other);
  base::Bytes f = frame(8);
  base::ByteReader in(f);
  auto r = dec.decode(out_, in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "framing: Poly1305 tag mismatch");
}

TEST(FramingDeathTest, WrongKeyLengthStopsTheProcess) {
  base::Bytes k(71);
  EXPECT_DEATH(newEncoder(k), "BUG: Invalid encoder key length: 71");
  EXPECT_DEATH(newDecoder(k), "BUG: Invalid decoder key length: 71");
}

}  // namespace
}  // namespace zarn4::transports::zarn4::framing
