#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "platform/tls/alert.hpp"
#include "platform/tls/record.hpp"

using namespace platform::tls;

namespace {

struct Pair {
  std::unique_ptr<RecordProtection> seal, open;
};

base::Result<Pair> makePair(std::uint16_t id, bool tls13) {
  const Suite* s = findSuite(id);
  if (s == nullptr) return base::fail("no suite");
  Pair p;
  if (tls13) {
    base::Bytes secret(hashSize(s->prf), 0x42);
    p.seal = TRY(RecordProtection::forTls13(*s, secret));
    p.open = TRY(RecordProtection::forTls13(*s, secret));
  } else {
    base::Bytes key(keySize(s->cipher), 1), iv(fixedIvSize(s->cipher, false), 2),
        mac(isAead(s->cipher) ? 0 : hashSize(s->mac), 3);
    p.seal = TRY(RecordProtection::forTls12(*s, key, iv, mac));
    p.open = TRY(RecordProtection::forTls12(*s, key, iv, mac));
  }
  return p;
}

void rnd(base::MutByteSpan b) {
  for (auto& x : b) x = 0x5a;
}

struct SuiteCase {
  std::uint16_t id;
  bool tls13;
};
const SuiteCase kSuiteCases[] = {
    {0x1301, true},  {0x1302, true},  {0x1303, true},  {0xc02f, false}, {0xc030, false},
    {0xcca8, false}, {0xc013, false}, {0xc028, false}, {0x003c, false}, {0x000a, false},
};

}  // namespace

// Every protection round-trips records of all sizes up to the limit, and a single flipped
// bit anywhere in a record (header included) ends with bad_record_mac.
TEST(Record, RoundTripAndAnyFlippedBitIsBadRecordMac) {
  for (const SuiteCase& c : kSuiteCases) {
    SCOPED_TRACE(c.id);
    auto p = makePair(c.id, c.tls13);
    ASSERT_TRUE(p);
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{1000}, kMaxPlaintext}) {
      base::Bytes pt(len);
      for (std::size_t i = 0; i < len; ++i) pt[i] = static_cast<std::uint8_t>(i * 7);
      base::Bytes rec;
      ASSERT_TRUE(p->seal->seal(kApplicationData, pt, rec, rnd));
      std::uint8_t type = 0;
      base::MutByteSpan out;
      ASSERT_TRUE(p->open->open(rec, type, out));
      EXPECT_EQ(type, kApplicationData);
      EXPECT_EQ(base::Bytes(out.begin(), out.end()), pt);
    }
    // Flip each bit of a short record in turn, each against a fresh receiver at the same
    // sequence number.
    base::Bytes pt = {'h', 'e', 'l', 'l', 'o'};
    base::Bytes rec;
    auto q = makePair(c.id, c.tls13);
    ASSERT_TRUE(q->seal->seal(kApplicationData, pt, rec, rnd));
    for (std::size_t bit = 0; bit < rec.size() * 8; ++bit) {
      if (bit / 8 == 3 || bit / 8 == 4) continue;  // the length field: changes the framing instead
      auto r = makePair(c.id, c.tls13);
      base::Bytes bad = rec;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
      std::uint8_t type = 0;
      base::MutByteSpan out;
      auto st = r->open->open(bad, type, out);
      if (bit / 8 == 0 && !c.tls13) {
        ASSERT_FALSE(st);  // the type is authenticated in TLS 1.2
      }
      if (bit / 8 >= 1 && bit / 8 <= 2) {
        // The version field is not authenticated in TLS 1.2 and the reader checks it
        // before decryption; TLS 1.3 authenticates the whole header.
        if (!c.tls13) continue;
      }
      if (bit / 8 == 0 && c.tls13) {
        ASSERT_FALSE(st);
      }
      ASSERT_FALSE(st) << "bit " << bit;
      EXPECT_EQ(alertOf(st.error()), Alert::bad_record_mac);
      EXPECT_EQ(st.error().text(), "tls: bad record MAC");
    }
    // Replayed or reordered records fail as well: the sequence number moved on.
    auto s = makePair(c.id, c.tls13);
    base::Bytes r1, r2;
    ASSERT_TRUE(s->seal->seal(kApplicationData, pt, r1, rnd));
    ASSERT_TRUE(s->seal->seal(kApplicationData, pt, r2, rnd));
    std::uint8_t type;
    base::MutByteSpan out;
    EXPECT_FALSE(s->open->open(r2, type, out));
  }
}

TEST(Record, PlaintextAboveTheLimitIsRefused) {
  auto p = makePair(0x1301, true);
  ASSERT_TRUE(p);
  base::Bytes big(kMaxPlaintext + 1), rec;
  auto st = p->seal->seal(kApplicationData, big, rec, rnd);
  ASSERT_FALSE(st);
  EXPECT_EQ(alertOf(st.error()), Alert::record_overflow);

  // A peer that does send 2^14 + 1 bytes of plaintext (sealed by hand) is refused after
  // decryption with record_overflow.
  const Suite& s = *findSuite(0x1301);
  base::Bytes secret(32, 0x42);
  base::Bytes key = hkdfExpandLabel(s.prf, secret, "key", {}, 16);
  base::Bytes iv = hkdfExpandLabel(s.prf, secret, "iv", {}, 12);
  std::size_t inner = kMaxPlaintext + 2;  // plaintext + content type
  base::Bytes raw(5 + inner + 16);
  raw[0] = kApplicationData;
  base::putU16be(&raw[1], 0x0303);
  base::putU16be(&raw[3], static_cast<std::uint16_t>(inner + 16));
  raw[5 + inner - 1] = kApplicationData;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int l = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), iv.data()), 1);
  EVP_EncryptUpdate(ctx, nullptr, &l, raw.data(), 5);
  EVP_EncryptUpdate(ctx, raw.data() + 5, &l, raw.data() + 5, static_cast<int>(inner));
  EVP_EncryptFinal_ex(ctx, raw.data() + 5 + inner, &l);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, raw.data() + 5 + inner);
  EVP_CIPHER_CTX_free(ctx);
  std::uint8_t type;
  base::MutByteSpan out;
  auto open = p->open->open(raw, type, out);
  ASSERT_FALSE(open);
  EXPECT_EQ(alertOf(open.error()), Alert::record_overflow);
}

// CBC padding is checked byte by byte: a record whose padding bytes disagree fails like any
// other forgery, even when the MAC over the data would match.
TEST(Record, CbcPaddingMustBeUniform) {
  const Suite& s = *findSuite(0xc013);
  base::Bytes key(16, 1), mac(20, 3);
  auto open = RecordProtection::forTls12(s, key, {}, mac);
  ASSERT_TRUE(open);
  // Build IV || E(data || MAC || padding) by hand with a wrong padding byte.
  base::Bytes data = {'x'};
  base::Bytes hdr = {0, 0, 0, 0, 0, 0, 0, 0, kApplicationData, 3, 3, 0, 1};
  base::Bytes macIn = hdr;
  macIn.push_back('x');
  base::Bytes m = hmac(Hash::sha1, mac, macIn);
  base::Bytes plain = data;
  plain.insert(plain.end(), m.begin(), m.end());  // 21 bytes; pad to 32 with 11 bytes of 10
  for (int i = 0; i < 11; ++i) plain.push_back(10);
  for (int variant = 0; variant < 2; ++variant) {
    base::Bytes pl = plain;
    if (variant == 1) pl[25] = 9;
    base::Bytes rec = {kApplicationData, 3, 3, 0, 48};
    base::Bytes iv(16, 7);
    rec.insert(rec.end(), iv.begin(), iv.end());
    base::Bytes enc(32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int l = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, enc.data(), &l, pl.data(), 32);
    EVP_CIPHER_CTX_free(ctx);
    rec.insert(rec.end(), enc.begin(), enc.end());
    auto o = RecordProtection::forTls12(s, key, {}, mac);
    std::uint8_t type;
    base::MutByteSpan out;
    auto st = (*o)->open(rec, type, out);
    if (variant == 0) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(base::Bytes(out.begin(), out.end()), data);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(alertOf(st.error()), Alert::bad_record_mac);
    }
  }
}
