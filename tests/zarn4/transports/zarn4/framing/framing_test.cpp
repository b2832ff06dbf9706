/*
 * Checks the frame encoder and decoder against each other and against libsodium's secretbox. A
 * frame is a masked two-byte length followed by a 16-byte tag and the ciphertext; mask and nonce
 * both advance with every frame, so encoder and decoder stay usable only while they handle the
 * same frames in the same order. Tests that damage data therefore start with a fresh pair. The
 * later tests compare sealing and opening many frames together with the result of taking them one
 * at a time.
 */
#include "zarn4/transports/zarn4/framing/framing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <numeric>

namespace zarn4::transports::zarn4::framing {
namespace {

class FramingTest : public ::testing::Test {
 protected:
  FramingTest() {
    // One byte more than a frame can hold, so that a payload that is too long can be cut from the
    // same buffer.
    payload_.resize(kMaximumFramePayloadLength + 1);
    for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<std::uint8_t>(i * 13);
  }

  // Uses the shared encoder, so each call takes the next counter and mask. Frames must be given to
  // decode() in the order in which they were made here.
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
    // The key material is laid out as 32 bytes of secretbox key, 16 of nonce prefix and 24 of
    // generator seed, 72 in total. The seed therefore starts at byte 48.
    std::copy_n(key_.begin() + 48, 24, s.bytes.begin());
    common::drbg::HashDrbg d(s);
    std::vector<std::uint16_t> m;
    // Each frame uses up one generator block, and the mask is its first two bytes in big-endian
    // order. Frame 1 is at index 0.
    for (int i = 0; i < n; ++i) m.push_back(base::getU16be(d.nextBlock().data()));
    return m;
  }

  static std::array<std::uint8_t, kKeyMaterialLength> testKey() {
    std::array<std::uint8_t, kKeyMaterialLength> k;
    std::iota(k.begin(), k.end(), std::uint8_t{0x21});
    return k;
  }
  // Declared before the encoder and decoder because their initialisers read it, and members are
  // initialised in the order of declaration.
  std::array<std::uint8_t, kKeyMaterialLength> key_ = testKey();
  Encoder enc_ = newEncoder(key_);
  Decoder dec_ = newDecoder(key_);
  base::Bytes payload_;
  std::array<std::uint8_t, kMaximumFramePayloadLength> out_{};
};

TEST_F(FramingTest, SizesAtTheLimits) {
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, kMaximumFramePayloadLength}) {
    base::Bytes f = frame(len);
    // The overhead is two bytes of length and sixteen of tag, so an empty payload still makes a
    // frame of 18 bytes.
    ASSERT_EQ(f.size(), len + 18);
    base::ByteReader in(f);
    auto n = decode(in);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, len);
    EXPECT_TRUE(same(decoded(len), payload(len)));
    EXPECT_TRUE(in.empty());
  }

  // The buffer has ample room, so the payload length is the one possible reason for the refusal.
  // 1430 is the longest payload accepted.
  base::Bytes big(2000);
  auto tooLong = enc_.encode(big, payload(1431));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "framing: Invalid payload length: 1431");

  // One byte short of the smallest frame, which has 18 bytes even with nothing in it.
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
    // The length covers tag and ciphertext but not its own two bytes: a payload of 100 is
    // announced as 116 before masking.
    EXPECT_EQ(base::getU16be(f.data()) ^ m[counter - 1], len + 16);

    std::uint8_t nonce[24];
    // The 24-byte nonce is the 16-byte prefix from the key material and then the frame counter as
    // eight big-endian bytes.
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
    // What was offered minus what is left over is what this call took. With have = 2 the two
    // length bytes go; from then on the call offers the body from its start, one byte longer each
    // time, up to 316 bytes.
    consumed += (have - consumed) - in.remaining();
    if (have < f.size()) {
      ASSERT_FALSE(n);
      ASSERT_TRUE(isAgain(n.error())) << n.error().text();
      // Callers decide on the kind; the text is only what the protocol prints.
      ASSERT_EQ(n.error().kind(), base::ErrorKind::need_input);
      ASSERT_EQ(n.error().text(), kErrAgainText);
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
  // The reader is left standing at the start of the second frame, so the next call needs no
  // position. Both calls write to out_, and the second overwrites the first payload.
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
  // A full frame announces 1446, or 0x05a6. The flips turn it into a value above 0x8000, into 422,
  // 1447 and 1462. 422 is a plausible length and is taken as it stands; the others are out of
  // range and are replaced by a random one.
  for (std::uint16_t flip : {0x8000, 0x0400, 0x0001, 0x0010}) {
    Encoder enc = newEncoder(key_);
    Decoder dec = newDecoder(key_);
    base::Bytes stream;
    // Three full frames give the decoder more bytes than the longest length it may wait for, so
    // the loop below ends with a verdict and not for lack of input.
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
      // The body is offered from its beginning every time, because nothing of it is consumed until
      // enough has arrived.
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
  // In this 61-byte frame the positions are the first and last byte of the tag, then the first and
  // last byte of the ciphertext.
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
  // The changed byte belongs to the secretbox key and the generator seed stays as it was. The
  // length is thus still unmasked correctly, and the error comes from the tag right away, without
  // waiting for more input.
  other[0] ^= 1;
  Decoder dec = newDecoder(other);
  base::Bytes f = frame(8);
  base::ByteReader in(f);
  auto r = dec.decode(out_, in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "framing: Poly1305 tag mismatch");
}

// Lengths around the 32 message bytes that share the stream's first block with the
// Poly1305 key, and frames enough to be sealed on the pool, against libsodium's secretbox.
TEST_F(FramingTest, SealedTogetherOrAloneMatchesSecretbox) {
  ASSERT_GE(sodium_init(), 0);
  const std::size_t lens[] = {0, 1, 31, 32, 33, 63, 64, 65, 500, kMaximumFramePayloadLength};
  for (std::size_t count : {std::size_t{3}, std::size_t{40}}) {
    Encoder enc = newEncoder(key_);
    base::Bytes burst;
    std::vector<UnsealedFrame> unsealed;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < count; ++i) {
      // The lengths are taken in turn, so in the run of 40 each of the ten occurs four times under
      // different counters.
      const std::size_t len = lens[i % std::size(lens)];
      const std::size_t at = burst.size();
      burst.resize(at + len + kFrameOverhead);
      // The plaintext is placed where its ciphertext will be, behind the 18 bytes of length and
      // tag, because sealAll works inside the buffer.
      std::copy_n(payload_.begin(), len, burst.begin() + static_cast<std::ptrdiff_t>(at + 18));
      auto f = enc.reserve(burst, at, len);
      ASSERT_TRUE(f);
      unsealed.push_back(*f);
      sizes.push_back(len);
    }
    // Sealing waits until the burst is complete. The vector may have moved while it grew, so the
    // buffer is passed again here. Counters and masks must still follow the order of the reserve
    // calls, which the loop below checks.
    enc.sealAll(burst, unsealed);

    const auto m = masks(static_cast<int>(count));
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t len = sizes[i];
      std::uint8_t nonce[24];
      std::copy_n(key_.begin() + 32, 16, nonce);
      base::putU64be(nonce + 16, i + 1);
      base::Bytes want(len + 16);
      crypto_secretbox_easy(want.data(), payload_.data(), len, nonce, key_.data());
      EXPECT_EQ(base::getU16be(burst.data() + at) ^ m[i], len + 16);
      EXPECT_TRUE(same(base::ByteSpan(burst).subspan(at + 2, len + 16), want))
          << "frame " << i << " of " << count << ", " << len << " bytes";
      at += len + kFrameOverhead;
    }
  }
}

// Decoding a buffer in place must come to exactly what decode() one frame at a time comes
// to: the same payloads, the same error after them, the same bytes consumed, and a decoder
// that goes on from there in step.
TEST_F(FramingTest, DecodeInPlaceMatchesFrameByFrame) {
  enum Damage { none, tag, body, length };
  struct Case {
    std::size_t frames;
    std::size_t damagedFrame;
    Damage damage;
    std::size_t cutTail;  // bytes of the last frame held back
  };
  const Case cases[] = {
      {5, 0, none, 0},   {40, 0, none, 0},   {40, 0, none, 1},     {40, 0, none, 700},
      {5, 2, tag, 0},    {40, 17, tag, 0},   {40, 0, tag, 0},      {40, 39, body, 0},
      {40, 20, body, 3}, {6, 3, length, 0},  {40, 25, length, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frames << " frames, damage " << c.damage << " at "
                                      << c.damagedFrame << ", cut " << c.cutTail);
    Encoder enc = newEncoder(key_);
    base::Bytes wire;
    std::vector<std::size_t> starts;
    // One frame more than the case asks for is encoded and held back until the end, where it shows
    // whether the decoder is still in step.
    for (std::size_t i = 0; i < c.frames + 1; ++i) {
      // Gives mixed lengths within the limit: 0, 389, 778, 1167, then 1556 wraps round to 125.
      const std::size_t len = (i * 389) % (kMaximumFramePayloadLength + 1);
      starts.push_back(wire.size());
      wire.resize(wire.size() + len + kFrameOverhead);
      ASSERT_TRUE(enc.encode(base::MutByteSpan(wire).subspan(starts.back()), payload(len)));
    }
    const base::Bytes full = wire;
    wire.resize(starts[c.frames] - c.cutTail);
    const std::size_t d = starts[c.damagedFrame];
    // Byte 5 lies in the tag, and byte 18 is the first of the ciphertext, so body damage needs a
    // frame that is not empty. Frames 20 and 39 have 625 and 861 bytes. Frame 0 is empty and gets
    // damage to its tag.
    if (c.damage == tag) wire[d + 5] ^= 0x01;
    if (c.damage == body) wire[d + 18] ^= 0x80;
    // This bit adds 0x4000 to a length of at most 1446, which puts it out of range in every case.
    if (c.damage == length) wire[d] ^= 0x40;

    Decoder alone = newDecoder(key_);
    base::ByteReader in(wire);
    std::vector<base::Bytes> want;
    base::Status wantSt;
    // The reference result. A cut tail leaves bytes in the reader, so the last decode asks for
    // more input and that request becomes the expected status. Without a cut or damage the loop
    // simply runs out of input and the status stays good.
    while (!in.empty()) {
      auto n = alone.decode(out_, in);
      if (!n) {
        wantSt = base::fail(n.error());
        break;
      }
      want.emplace_back(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(*n));
    }

    Decoder together = newDecoder(key_);
    base::Bytes buf = wire;
    std::size_t consumed = 0;
    std::vector<DecodedFrame> frames;
    base::Status st = together.decodeInPlace(buf, consumed, frames);
    ASSERT_EQ(frames.size(), want.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_TRUE(same(base::ByteSpan(buf).subspan(frames[i].offset, frames[i].length), want[i]))
          << "frame " << i;
    }
    ASSERT_EQ(st.has_value(), wantSt.has_value());
    if (!st) {
      EXPECT_EQ(st.error().text(), wantSt.error().text());
    }
    // A corrupt length makes both wait for a random length; only then may they differ.
    if (c.damage != length) {
      EXPECT_EQ(consumed, wire.size() - in.remaining());
    }

    // In two halves, the scan's end counting only when every frame opens.
    Decoder halves = newDecoder(key_);
    base::Bytes buf2 = wire;
    Decoder::Scanned scanned;
    std::size_t scannedTo = 0;
    const base::Status scanSt = halves.scan(buf2, scannedTo, scanned);
    std::vector<DecodedFrame> opened;
    const base::Status openSt = halves.open(buf2, scanned, opened);
    ASSERT_EQ(opened.size(), want.size());
    for (std::size_t i = 0; i < opened.size(); ++i) {
      ASSERT_TRUE(same(base::ByteSpan(buf2).subspan(opened[i].offset, opened[i].length), want[i]))
          << "frame " << i;
    }
    // An error from open comes first because it belongs to a frame before the place where the scan
    // stopped. With frame 20 damaged and three bytes cut from the tail, the scan asks for more
    // input, but decoding frame by frame would have failed at frame 20.
    const base::Status halvesSt = openSt ? scanSt : openSt;
    ASSERT_EQ(halvesSt.has_value(), wantSt.has_value());
    if (!halvesSt) {
      EXPECT_EQ(halvesSt.error().text(), wantSt.error().text());
    }

    if (c.damage == none) {
      // The rest of the cut frame and one more whole frame decode in step.
      base::Bytes rest(full.begin() + static_cast<std::ptrdiff_t>(consumed), full.end());
      ASSERT_TRUE(together.decodeInPlace(rest, consumed, frames));
      EXPECT_EQ(consumed, rest.size());
      // After a cut there are two frames to finish, the incomplete one and the one held back;
      // otherwise just the latter. Both output arguments describe this call alone, with nothing
      // carried over from the first.
      ASSERT_EQ(frames.size(), c.cutTail > 0 ? 2u : 1u);
      const std::size_t len = (c.frames * 389) % (kMaximumFramePayloadLength + 1);
      EXPECT_TRUE(same(base::ByteSpan(rest).subspan(frames.back().offset, frames.back().length),
                       payload(len)));
    }
  }
}

TEST(FramingDeathTest, WrongKeyLengthStopsTheProcess) {
  // One byte short of the 72 that key, nonce prefix and seed need. The check ends the process, so
  // googletest runs each statement in a child process and compares what it prints.
  base::Bytes k(71);
  EXPECT_DEATH(newEncoder(k), "BUG: Invalid encoder key length: 71");
  EXPECT_DEATH(newDecoder(k), "BUG: Invalid decoder key length: 71");
}

}  // namespace
}  // namespace zarn4::transports::zarn4::framing
