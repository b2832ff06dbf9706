/*
 * Holds the crypto wrappers to published test vectors, to libsodium called directly, and to
 * themselves when the same input is cut into pieces. Vectors are kept as hex text: the small
 * helpers turn them into bytes on the way in and turn results back into hex, so a failed
 * comparison prints readable digits. Where random keys and messages are used, two ways of
 * computing the same bytes must agree, or a sealed box must open again. The parameterised suite
 * sets a shared switch between two Salsa20 code paths before its test body and restores it
 * afterwards.
 */
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>

#include "platform/crypto/salsa20x8.hpp"
#include "platform/encoding/encoding.hpp"

namespace platform::crypto {
namespace {

// A bad literal is reported with its text but does not end the test: the caller carries on with an
// empty buffer instead of reading a value that is not there.
base::Bytes unhex(std::string_view s) {
  auto r = encoding::hexDecode(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or(base::Bytes{});
}
std::string hex(base::ByteSpan b) { return encoding::hexEncode(b); }
std::string repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}
// EXPECT_EQ records a wrong length and runs on, so the copy needs its own bound: std::min stops a
// short literal from being read past its end and a long one from overrunning the array. Bytes the
// literal does not supply stay zero.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view s) {
  std::array<std::uint8_t, N> a{};
  auto b = unhex(s);
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

TEST(Hash, Sha2KnownAnswersAndIncrementalAgree) {
  EXPECT_EQ(hex(sha256(base::asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha512(base::asBytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // These 56 bytes, the 0x80 marker and the 8-byte length make 65 bytes, one more than a block, so
  // the padding spills into a second block. Feeding single bytes also checks that update() keeps a
  // part-filled block between calls.
  std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 h;
  for (char c : msg) h.update(base::asBytes(std::string_view(&c, 1)));
  EXPECT_EQ(hex(h.final()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// RFC 4231 cases 1, 2, 4 and 6 (131-byte key, longer than a block).
TEST(Hmac, Rfc4231) {
  // key and data are hex text even where the RFC gives ASCII, so the loop can pass both through
  // unhex without telling the rows apart.
  struct Case {
    std::string key, data, mac;
  } const cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
       hex(base::asBytes("Hi There")),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {hex(base::asBytes("Jefe")), hex(base::asBytes("what do ya want for nothing?")),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819", repeat("cd", 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat("aa", 131),
       hex(base::asBytes("Test Using Larger Than Block-Size Key - Hash Key First")),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    auto key = unhex(c.key), data = unhex(c.data);
    EXPECT_EQ(hex(hmacSha256(key, data)), c.mac);
    HmacSha256 inc(key);
    // Steps of 7 leave a short last piece, which std::min sizes: the 50-byte message goes in as
    // seven pieces of 7 and one of 1.
    for (std::size_t i = 0; i < data.size(); i += 7) {
      inc.update(base::ByteSpan(data).subspan(i, std::min<std::size_t>(7, data.size() - i)));
    }
    EXPECT_EQ(hex(inc.final()), c.mac) << "incremental";
  }
}

TEST(Hkdf, Rfc5869Sha256Cases) {
  // The lengths are not multiples of the 32-byte hash: 42 takes two output blocks and cuts the
  // second to 10 bytes, 82 takes three and cuts the last to 18. The last row has an empty salt and
  // info.
  struct Case {
    std::string ikm, salt, info;
    std::size_t len;
    std::string okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
       "404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
       "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
       "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hkdfSha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), c.len)), c.okm);
  }
  // The longest output is allowed, and a prefix of it is the shorter output.
  auto longest = hkdfSha256(unhex(cases[0].ikm), {}, {}, 255 * 32);
  EXPECT_EQ(longest.size(), 255u * 32);
  // 144 bytes are four blocks and half of a fifth, so the prefix comparison includes a block cut
  // in the middle. The shorter range has to come first in std::equal, because its length decides
  // how much is read from both.
  auto shorter = hkdfSha256(unhex(cases[0].ikm), {}, {}, 144);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longest.begin()));
  EXPECT_TRUE(hkdfSha256(unhex(cases[0].ikm), {}, {}, 0).empty());
}

// NIST SP 800-38A F.5.1 / F.5.5 (CTR-AES128 and CTR-AES256 encrypt).
TEST(AesCtr, Sp80038aVectorsInOneCallAndInPieces) {
  // The IV is the whole 16-byte initial counter block. The plaintext is 64 bytes, so each run
  // steps the counter through four blocks.
  const std::string iv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  const std::string plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  struct Case {
    std::string key, cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto& c : cases) {
    auto in = unhex(plain);
    // apply() writes into a span and cannot grow it, so the output has to have its full size
    // beforehand.
    base::Bytes out(in.size());
    AesCtr(unhex(c.key), unhex(iv)).apply(in, out);
    EXPECT_EQ(hex(out), c.cipher);

    // The key stream continues across calls of odd sizes, in place.
    AesCtr dec(unhex(c.key), unhex(iv));
    base::MutByteSpan s(out);
    // Applying the same key stream again undoes the XOR, so this decrypts. The first piece leaves
    // 11 bytes of a 16-byte key stream block unused; the second must take those before a new block
    // is made, and it ends at byte 32, so the last piece starts on a block boundary.
    dec.apply(s.first(5), s.first(5));
    dec.apply(s.subspan(5, 27), s.subspan(5, 27));
    dec.apply(s.subspan(32), s.subspan(32));
    EXPECT_EQ(hex(out), plain);
  }
}

// The counter block is one 128-bit big-endian number: the carry crosses the 64-bit halves.
TEST(AesCtr, CounterCarriesAcrossAll128Bits) {
  const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  // Zero input makes the output the bare key stream. The first counter ends in nine ff bytes, and
  // adding one turns them to 00 and the byte before them to 01, which is the second counter. Block
  // two of the first run must therefore equal block one of the second.
  base::Bytes zeros(32, 0), twoBlocks(32), next(16);
  AesCtr(key, unhex("00000000000000ffffffffffffffffff")).apply(zeros, twoBlocks);
  AesCtr(key, unhex("00000000000001000000000000000000"))
      .apply(base::ByteSpan(zeros).first(16), next);
  EXPECT_TRUE(std::equal(next.begin(), next.end(), twoBlocks.begin() + 16));
}

TEST(Secretbox, SealOpenAndRejectTampering) {
  Key32 key;
  std::array<std::uint8_t, kSecretboxNonceSize> nonce;
  randomBytes(key);
  randomBytes(nonce);
  for (std::size_t n : {0u, 1u, 1000u}) {
    base::Bytes msg(n, 0x5a), box(n + kSecretboxOverhead), back(n, 0);
    secretboxSeal(box, msg, nonce, key);
    ASSERT_TRUE(secretboxOpen(back, box, nonce, key));
    EXPECT_EQ(back, msg);
    // The tag comes first, so index 0 hits the tag and the last index hits the ciphertext. With n
    // = 0 the box is the tag alone and both indexes fall inside it.
    for (std::size_t i : {std::size_t{0}, box.size() - 1}) {
      auto bad = box;
      bad[i] ^= 1;
      // The successful open above left the plaintext in back; without clearing it, the zero check
      // could not show whether the failed call wrote anything.
      std::fill(back.begin(), back.end(), 0);
      EXPECT_FALSE(secretboxOpen(back, bad, nonce, key)) << n << " " << i;
      EXPECT_TRUE(ctIsZero(back)) << "nothing written on failure";
    }
    // The change is made to a copy, since nonce is used again for the next size.
    auto otherNonce = nonce;
    otherNonce[23] ^= 0x80;
    EXPECT_FALSE(secretboxOpen(back, box, otherNonce, key));
  }
}

// Both the eight-block code (where the CPU has it) and the one-block code.
class SecretboxPaths : public ::testing::TestWithParam<bool> {
 protected:
  // GTEST_SKIP returns from SetUp, so on a CPU without AVX2 the switch is left alone and the test
  // body does not run.
  void SetUp() override {
    if (GetParam() && !salsa20x8::available()) GTEST_SKIP() << "no AVX2 here";
    salsa20x8::setEnabledForTest(GetParam());
  }
  // The switch outlives the fixture, and googletest calls TearDown after a failed body too, so
  // later tests do not inherit the one-block setting.
  void TearDown() override { salsa20x8::setEnabledForTest(true); }
};

TEST_P(SecretboxPaths, PrefixedNoncesGiveSecretboxBytes) {
  Key32 key;
  std::array<std::uint8_t, kSecretboxNonceSize> nonce;
  randomBytes(key);
  randomBytes(nonce);
  // XSalsa20 derives its subkey from the key and the first 16 nonce bytes, so one object can serve
  // all nonces that differ in the last 8 bytes. Those arrive with each call as a number.
  SecretboxPrefixed box(key, base::ByteSpan(nonce).first(16));
  // Every length up to past a full frame: around the 32 bytes that share the Poly1305 key's
  // stream block, the switch between the two codes and the eight-block steps.
  for (std::size_t n = 0; n <= 2100; ++n) {
    for (std::uint64_t suffix : {std::uint64_t{1}, std::uint64_t{0x0102030405060708}}) {
      // Writes the suffix big-endian into nonce bytes 16 to 23: 0x0102030405060708 is shifted by
      // 56, 48 and so on down to 0, giving 01, 02, up to 08. secretboxSeal needs the full nonce,
      // so this order must match the one seal() uses for its number.
      for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<std::uint8_t>(suffix >> (56 - 8 * i));
      base::Bytes msg(n);
      randomBytes(msg);
      base::Bytes want(n + kSecretboxOverhead), got(n + kSecretboxOverhead);
      secretboxSeal(want, msg, nonce, key);
      // The tag and the ciphertext have separate pointers here; putting them back to back gives
      // the layout that secretboxSeal writes.
      box.seal(got.data(), got.data() + kSecretboxOverhead, msg.data(), n, suffix);
      ASSERT_EQ(hex(got), hex(want)) << n << " " << suffix;

      base::Bytes back(n);
      ASSERT_TRUE(box.open(got.data(), back.data(), got.data() + kSecretboxOverhead, n, suffix));
      ASSERT_EQ(back, msg) << n;
      // The next suffix means another nonce and so another Poly1305 key, which must be refused
      // even when the message is empty.
      ASSERT_FALSE(box.open(got.data(), back.data(), got.data() + kSecretboxOverhead, n, suffix + 1));
      // With no ciphertext, the index below would land on the last tag byte instead.
      if (n > 0) {
        got[kSecretboxOverhead + n - 1] ^= 0x01;
        std::fill(back.begin(), back.end(), 0);
        ASSERT_FALSE(box.open(got.data(), back.data(), got.data() + kSecretboxOverhead, n, suffix)) << n;
        ASSERT_TRUE(ctIsZero(back)) << "nothing written on failure";
      }
    }
  }
  // In place, as frames are sealed and opened.
  base::Bytes msg(1430), buf(16 + 1430), want(16 + 1430);
  randomBytes(msg);
  std::copy(msg.begin(), msg.end(), buf.begin() + 16);
  // The loop above left another suffix in the nonce, so bytes 16 to 23 are rewritten for 7, the
  // number passed to seal() and open() below.
  for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<std::uint8_t>(std::uint64_t{7} >> (56 - 8 * i));
  secretboxSeal(want, msg, nonce, key);
  // Source and destination are the same pointer, 16 bytes in, with the tag going into the room
  // before the text.
  box.seal(buf.data(), buf.data() + 16, buf.data() + 16, msg.size(), 7);
  EXPECT_EQ(hex(buf), hex(want));
  ASSERT_TRUE(box.open(buf.data(), buf.data() + 16, buf.data() + 16, msg.size(), 7));
  EXPECT_EQ(base::Bytes(buf.begin() + 16, buf.end()), msg);
}

// The last argument names the two runs by code path, so a failure shows which one broke instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Codes, SecretboxPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "EightBlocks" : "OneBlock"; });

// The eight-block stream against the library's, from any counter (over the 32-bit carry too)
// and for any length.
TEST(Salsa20x8, MatchesTheLibrarysStream) {
  if (!salsa20x8::available()) GTEST_SKIP() << "no AVX2 here";
  Key32 key;
  std::uint8_t nonce[8];
  randomBytes(key);
  randomBytes(base::MutByteSpan(nonce, 8));
  // From 0xfffffffc the low 32 bits wrap after four blocks, in the middle of an eight-block step.
  // The last value is 21 blocks short of the 64-bit wrap, which is 1344 bytes, so the lengths 1536
  // and 4099 run across that wrap as well.
  for (std::uint64_t ctr : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0xfffffffcu}, ~std::uint64_t{0} - 20}) {
    // Eight 64-byte blocks are 512 bytes: the lengths sit just below, at and above one step, 1536
    // is three whole steps, and 4099 is eight steps with 3 bytes left over.
    for (std::size_t n : {1u, 31u, 32u, 33u, 511u, 512u, 513u, 1000u, 1536u, 4099u}) {
      base::Bytes in(n), want(n), got(n);
      randomBytes(in);
      crypto_stream_salsa20_xor_ic(want.data(), in.data(), n, nonce, ctr, key.data());
      salsa20x8::xorStream(got.data(), in.data(), n, key.data(), nonce, ctr);
      ASSERT_EQ(hex(got), hex(want)) << ctr << " " << n;
    }
    std::uint8_t ks[salsa20x8::kChunk], zeros[salsa20x8::kChunk] = {}, want[salsa20x8::kChunk];
    salsa20x8::keystream(ks, key.data(), nonce, ctr);
    // XOR with zeros leaves the library's bare key stream, which is what keystream() must produce.
    crypto_stream_salsa20_xor_ic(want, zeros, sizeof zeros, nonce, ctr, key.data());
    EXPECT_EQ(hex(base::ByteSpan(ks, sizeof ks)), hex(base::ByteSpan(want, sizeof want))) << ctr;
  }
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748AgreementAndLowOrderPoints) {
  auto a = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key32 pa, pb, s1, s2;
  x25519Base(pa, a);
  x25519Base(pb, b);
  EXPECT_EQ(hex(pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(pb), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(x25519(s1, a, pb));
  ASSERT_TRUE(x25519(s2, b, pa));
  EXPECT_EQ(hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);

  // Points of small order give an all-zero result, reported as failure.
  for (auto point : {Key32{}, arr<32>("0100000000000000000000000000000000000000000000000000000000000000"),
                     arr<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")}) {
    Key32 out;
    // The filler shows that the failing call really stores zeros; a call that returned early
    // without writing would leave 0xee behind.
    out.fill(0xee);
    EXPECT_FALSE(x25519(out, a, point));
    EXPECT_TRUE(ctIsZero(out));
  }
}

TEST(Ed25519, BaseMultiplicationWithoutClamping) {
  // Multiplying by 1 gives the base point itself, whose encoding is the expected value. Clamping
  // would clear the low three bits and set bit 254, giving a different point. The zero scalar
  // leads to the identity and is reported as failure.
  Key32 one{}, out;
  one[0] = 1;
  ASSERT_TRUE(ed25519BaseNoClamp(out, one));
  EXPECT_EQ(hex(out), "5866666666666666666666666666666666666666666666666666666666666666");
  EXPECT_FALSE(ed25519BaseNoClamp(out, Key32{}));
}

TEST(ConstantTime, CompareAndZeroTest) {
  EXPECT_TRUE(ctEqual(base::asBytes("abc"), base::asBytes("abc")));
  EXPECT_FALSE(ctEqual(base::asBytes("abc"), base::asBytes("abd")));
  EXPECT_FALSE(ctEqual(base::asBytes("abc"), base::asBytes("ab")));
  EXPECT_TRUE(ctEqual({}, {}));
  // Index 32 lies just past four 8-byte words, so a check that looked at whole words alone would
  // miss the 1 stored there.
  base::Bytes z(33, 0);
  EXPECT_TRUE(ctIsZero(z));
  z[32] = 1;
  EXPECT_FALSE(ctIsZero(z));
  wipe(z);
  EXPECT_TRUE(ctIsZero(z));
}

TEST(Random, FillsWholeBufferDifferentlyEachTime) {
  base::Bytes a(64, 0), b(64, 0);
  randomBytes(a);
  randomBytes(b);
  EXPECT_NE(a, b);
  // Looking at the tail shows that the fill reaches the end of the buffer. Eight random bytes are
  // all zero by chance about once in 2^64 runs.
  EXPECT_FALSE(ctIsZero(base::ByteSpan(a).last(8)));
}

}  // namespace
}  // namespace platform::crypto
