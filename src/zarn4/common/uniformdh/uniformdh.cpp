/*
 * Diffie-Hellman over the 1536-bit MODP group, with public values sent as fixed 192-byte blocks.
 * generateKey makes an even exponent and publishes either X or p - X; Handshake raises the peer's
 * block to the own exponent and gets the same secret from either form. The group is built once and
 * shared, while scratch space is kept per thread. Running out of memory or a failed big-number
 * operation stops the process, whereas bad lengths and missing keys come back as errors.
 */
#include "zarn4/common/uniformdh/uniformdh.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "base/fatal.hpp"

namespace zarn4::common::uniformdh {
namespace {

// RFC 3526 section 2, as published.
constexpr const char* kModpGroup5Hex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF";

struct BnFree {
  // Zeroes the number before freeing it, because the same deleter serves exponents and shared
  // secrets.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;


Bn newBn() {
  Bn b(BN_new());
  if (!b) base::fatal("uniformdh: out of memory");
  return b;
}

Bn fromBlock(base::ByteSpan bytes) {
  Bn b(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!b) base::fatal("uniformdh: out of memory");
  return b;
}

// The modulus and its Montgomery context never change after start-up, so every thread
// shares them read-only.
struct Group {
  BIGNUM* p = nullptr;
  BIGNUM* g = nullptr;
  BN_MONT_CTX* mont = nullptr;
  Block pBytes{};

  Group() {
    // BN_hex2bn returns the number of hex digits it read, so 384 confirms that the whole 192-byte
    // constant was taken.
    if (BN_hex2bn(&p, kModpGroup5Hex) != 384) base::fatal("Failed to load the RFC3526 MODP Group");
    g = BN_new();
    mont = BN_MONT_CTX_new();
    BN_CTX* ctx = BN_CTX_new();
    if (!g || !mont || !ctx || !BN_set_word(g, 2) || !BN_MONT_CTX_set(mont, p, ctx) ||
        BN_bn2binpad(p, pBytes.data(), Size) != static_cast<int>(Size)) {
      base::fatal("Failed to load the RFC3526 MODP Group");
    }
    BN_CTX_free(ctx);
  }
};

const Group& group() {
  // A function-local static is built on first use and only once, even with several threads, so
  // other start-up code may call this in any order.
  static const Group g;
  return g;
}

// Loads the group when the program starts, not on the first connection.
[[maybe_unused]] const Group& kLoadedAtStart = group();

BN_CTX* threadCtx() {
  // A BN_CTX must not be used by two threads at once, so each thread keeps its own and reuses it
  // between calls.
  thread_local std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) base::fatal("uniformdh: out of memory");
  return ctx.get();
}

// base^exp mod p without branches or memory accesses that depend on exp.
Bn modExp(const BIGNUM* base, const BIGNUM* exp) {
  const Group& grp = group();
  Bn r = newBn();
  if (!BN_mod_exp_mont_consttime(r.get(), base, exp, grp.p, threadCtx(), grp.mont)) {
    base::fatal("uniformdh: modular exponentiation failed");
  }
  return r;
}

void toBlock(const BIGNUM* n, Block& out) {
  // A value of the group never needs more than 192 bytes.
  unsigned char raw[Size];
  // BN_bn2bin leaves out leading zero bytes, so the result may be shorter than the block;
  // prependZeroBytes restores the fixed width.
  int len = BN_bn2bin(n, raw);
  if (len < 0 || !prependZeroBytes(out, base::ByteSpan(raw, static_cast<std::size_t>(len)))) {
    base::fatal("uniformdh: value out of range");
  }
  OPENSSL_cleanse(raw, sizeof raw);
}

}  // namespace

const Block& modulus() { return group().pBytes; }

base::Result<base::Bytes> PublicKey::Bytes() const {
  if (!wire_) return base::fail("public key is not initialized");
  return base::Bytes(wire_->begin(), wire_->end());
}

base::Status PublicKey::SetBytes(base::ByteSpan raw) {
  if (raw.size() != Size) return base::fail(fmt::format("public key length {} is not {}", raw.size(), Size));
  Block b;
  // The length check comes first, so a rejected input leaves the earlier wire_ untouched.
  std::copy(raw.begin(), raw.end(), b.begin());
  wire_ = b;
  return {};
}

PrivateKey::~PrivateKey() { OPENSSL_cleanse(x_.data(), x_.size()); }

base::Status prependZeroBytes(base::MutByteSpan dst, base::ByteSpan src) {
  auto d = static_cast<long long>(dst.size()) - static_cast<long long>(src.size());
  if (d < 0) return base::fail(fmt::format("src length is greater than destination: {}", d));
  // A 2-byte source in a 4-byte destination gets two zeros in front; equal lengths are a plain
  // copy.
  std::fill_n(dst.begin(), d, 0);
  std::copy(src.begin(), src.end(), dst.begin() + d);
  return {};
}

base::Result<PrivateKey> generateKey(base::ByteSpan random) {
  if (random.size() != Size) return base::fail(fmt::format("invalid private key size {}", random.size()));
  const Group& grp = group();
  // The low bit is read before it is cleared from the exponent, and it decides which form is sent.
  bool odd = (random.back() & 1) != 0;

  PrivateKey key;
  std::copy(random.begin(), random.end(), key.x_.begin());
  // The exponent must be even so that the sign of the public value cancels. With p = 23, X = 16
  // and p - X = 7, raising either to the power 4 gives 9.
  key.x_.back() &= 0xfe;
  Bn x = fromBlock(key.x_);
  // The flag marks the exponent as secret for OpenSSL and has to be set before the exponentiation.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  Bn pub = modExp(grp.g, x.get());
  // x_pub_ keeps X itself, while wire_ below holds the form that is sent.
  toBlock(pub.get(), key.x_pub_);

  // Sending p - X half the time makes the wire value uniform over [0, p).
  Block wire;
  if (odd) {
    Bn neg = newBn();
    if (!BN_sub(neg.get(), grp.p, pub.get())) base::fatal("uniformdh: subtraction failed");
    toBlock(neg.get(), wire);
  } else {
    wire = key.x_pub_;
  }
  key.wire_ = wire;
  return key;
}

base::Result<PrivateKey> GenerateKey(const RandomSource& source) {
  Block random;
  TRY(source(random));
  auto key = generateKey(random);
  OPENSSL_cleanse(random.data(), random.size());
  return key;
}

base::Result<Block> Handshake(const PrivateKey& priv, const PublicKey& peer) {
  if (!priv.initialized() || !peer.initialized()) return base::fail("public key is not initialized");
  Bn x = fromBlock(priv.exponent());
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  Bn y = fromBlock(peer.wire());
  Bn s = modExp(y.get(), x.get());
  Block out;
  // The secret keeps its leading zeros, so both sides hold the same 192 bytes even when the number
  // is short.
  toBlock(s.get(), out);
  return out;
}

}  // namespace zarn4::common::uniformdh
