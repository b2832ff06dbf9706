#include "platform/tls/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>

#include "platform/tls/alert.hpp"

namespace platform::tls {

const EVP_MD* evpMd(Hash h) {
  switch (h) {
    case Hash::sha1: return EVP_sha1();
    case Hash::sha256: return EVP_sha256();
    case Hash::sha384: return EVP_sha384();
    case Hash::sha512: return EVP_sha512();
  }
  return EVP_sha256();
}

std::size_t hashSize(Hash h) {
  switch (h) {
    case Hash::sha1: return 20;
    case Hash::sha256: return 32;
    case Hash::sha384: return 48;
    case Hash::sha512: return 64;
  }
  return 32;
}

namespace {
const std::uint8_t kEmpty = 0;
const std::uint8_t* ptr(base::ByteSpan b) { return b.empty() ? &kEmpty : b.data(); }
}  // namespace

base::Bytes digest(Hash h, base::ByteSpan data) {
  base::Bytes out(hashSize(h));
  unsigned int n = 0;
  EVP_Digest(ptr(data), data.size(), out.data(), &n, evpMd(h), nullptr);
  return out;
}

base::Bytes hmac(Hash h, base::ByteSpan key, base::ByteSpan data) {
  base::Bytes out(hashSize(h));
  unsigned int n = 0;
  HMAC(evpMd(h), ptr(key), static_cast<int>(key.size()), ptr(data), data.size(), out.data(), &n);
  return out;
}

base::Bytes hmac2(Hash h, base::ByteSpan key, base::ByteSpan a, base::ByteSpan b) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  base::Bytes out(hashSize(h));
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(evpMd(h))), 0),
      OSSL_PARAM_construct_end()};
  std::size_t n = 0;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, ptr(key), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, ptr(a), a.size()) == 1 && EVP_MAC_update(ctx, ptr(b), b.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) out.assign(out.size(), 0);
  return out;
}

base::Bytes hkdfExtract(Hash h, base::ByteSpan salt, base::ByteSpan ikm) {
  base::Bytes zeros;
  if (salt.empty()) {
    zeros.assign(hashSize(h), 0);
    salt = zeros;
  }
  return hmac(h, salt, ikm);
}

base::Bytes hkdfExpandLabel(Hash h, base::ByteSpan secret, std::string_view label,
                            base::ByteSpan context, std::size_t len) {
  base::Bytes info;
  base::ByteWriter w(info);
  w.u16be(static_cast<std::uint16_t>(len));
  (void)w.prefixed8([&](base::ByteWriter& l) { l.text("tls13 ").text(label); });
  (void)w.prefixedBytes8(context);
  // HKDF-Expand (RFC 5869 section 2.3) over HMAC; len is at most a few hash blocks here.
  base::Bytes out, t;
  for (std::uint8_t i = 1; out.size() < len; ++i) {
    base::Bytes in = t;
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = hmac(h, secret, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

base::Bytes prf12(Hash h, base::ByteSpan secret, std::string_view label, base::ByteSpan seed,
                  std::size_t len) {
  base::Bytes labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  // P_hash: A(i) = HMAC(secret, A(i-1)); output HMAC(secret, A(i) || seed).
  base::Bytes a = hmac(h, secret, labelSeed), out;
  while (out.size() < len) {
    base::Bytes in = a;
    in.insert(in.end(), labelSeed.begin(), labelSeed.end());
    base::Bytes block = hmac(h, secret, in);
    out.insert(out.end(), block.begin(), block.end());
    a = hmac(h, secret, a);
  }
  out.resize(len);
  return out;
}

bool groupSupported(std::uint16_t group) {
  return group == kX25519 || group == kP256 || group == kP384 || group == kP521;
}

namespace {
const char* curveName(std::uint16_t group) {
  switch (group) {
    case kP256: return "P-256";
    case kP384: return "P-384";
    case kP521: return "P-521";
  }
  return nullptr;
}
}  // namespace

base::Result<KeyShare> KeyShare::generate(std::uint16_t group,
                                          const std::function<void(base::MutByteSpan)>& rand) {
  KeyShare ks;
  ks.group_ = group;
  EVP_PKEY* key = nullptr;
  if (group == kX25519) {
    std::uint8_t priv[32];
    rand(priv);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
    OPENSSL_cleanse(priv, sizeof priv);
  } else if (const char* curve = curveName(group)) {
    key = EVP_EC_gen(curve);
  } else {
    return base::fail(localError(Alert::internal_error,
                                 "unsupported key share group " + std::to_string(group)));
  }
  if (key == nullptr) return base::fail(localError(Alert::internal_error, "key generation failed"));
  ks.key_.reset(key, EVP_PKEY_free);
  unsigned char* pub = nullptr;
  std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &pub);
  if (n == 0) return base::fail(localError(Alert::internal_error, "key encoding failed"));
  ks.public_.assign(pub, pub + n);
  OPENSSL_free(pub);
  return ks;
}

base::Result<base::Bytes> KeyShare::agree(base::ByteSpan peerPublic) const {
  auto bad = [] { return base::fail(localError(Alert::illegal_parameter, "invalid server key share")); };
  if (peerPublic.size() != public_.size()) return bad();
  PkeyPtr peer(EVP_PKEY_new());
  if (!peer || EVP_PKEY_copy_parameters(peer.get(), key_.get()) != 1 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), peerPublic.data(), peerPublic.size()) != 1) {
    return bad();
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
  base::Bytes secret;
  std::size_t n = 0;
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &n) == 1;
  if (ok) {
    secret.resize(n);
    ok = EVP_PKEY_derive(ctx, secret.data(), &n) == 1;
    secret.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return bad();
  return secret;
}

namespace {
struct SchemeInfo {
  std::uint16_t scheme;
  int keyType;  // EVP_PKEY_RSA, EVP_PKEY_RSA_PSS, EVP_PKEY_EC, EVP_PKEY_ED25519
  Hash hash;
  bool pss;
  const char* curve;  // for ECDSA under TLS 1.3
  bool legacy;        // not allowed in TLS 1.3
};
constexpr SchemeInfo kSchemes[] = {
    {0x0401, EVP_PKEY_RSA, Hash::sha256, false, nullptr, true},
    {0x0501, EVP_PKEY_RSA, Hash::sha384, false, nullptr, true},
    {0x0601, EVP_PKEY_RSA, Hash::sha512, false, nullptr, true},
    {0x0201, EVP_PKEY_RSA, Hash::sha1, false, nullptr, true},
    {0x0203, EVP_PKEY_EC, Hash::sha1, false, nullptr, true},
    {0x0403, EVP_PKEY_EC, Hash::sha256, false, "prime256v1", false},
    {0x0503, EVP_PKEY_EC, Hash::sha384, false, "secp384r1", false},
    {0x0603, EVP_PKEY_EC, Hash::sha512, false, "secp521r1", false},
    {0x0804, EVP_PKEY_RSA, Hash::sha256, true, nullptr, false},
    {0x0805, EVP_PKEY_RSA, Hash::sha384, true, nullptr, false},
    {0x0806, EVP_PKEY_RSA, Hash::sha512, true, nullptr, false},
    {0x0809, EVP_PKEY_RSA_PSS, Hash::sha256, true, nullptr, false},
    {0x080a, EVP_PKEY_RSA_PSS, Hash::sha384, true, nullptr, false},
    {0x080b, EVP_PKEY_RSA_PSS, Hash::sha512, true, nullptr, false},
    {0x0807, EVP_PKEY_ED25519, Hash::sha256, false, nullptr, false},
};
const SchemeInfo* findScheme(std::uint16_t s) {
  for (const auto& i : kSchemes)
    if (i.scheme == s) return &i;
  return nullptr;
}
}  // namespace

bool schemeKnown(std::uint16_t scheme) { return findScheme(scheme) != nullptr; }

base::Status verifySignature(EVP_PKEY* key, std::uint16_t scheme, base::ByteSpan msg,
                             base::ByteSpan sig, bool tls13) {
  const SchemeInfo* info = findScheme(scheme);
  if (info == nullptr || (tls13 && info->legacy)) {
    return base::fail(localError(Alert::illegal_parameter, "unsupported signature algorithm"));
  }
  if (EVP_PKEY_get_base_id(key) != info->keyType) {
    return base::fail(
        localError(Alert::illegal_parameter, "signature algorithm does not match the certificate key"));
  }
  if (tls13 && info->curve != nullptr) {
    char name[64] = {};
    std::size_t n = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &n) != 1 ||
        std::strcmp(name, info->curve) != 0) {
      return base::fail(
          localError(Alert::illegal_parameter, "signature algorithm does not match the certificate curve"));
    }
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* md = info->keyType == EVP_PKEY_ED25519 ? nullptr : evpMd(info->hash);
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && info->pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, evpMd(info->hash)) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx, sig.data(), sig.size(), ptr(msg), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::fail(localError(Alert::decrypt_error, "invalid signature by the server certificate"));
  return {};
}

}  // namespace platform::tls
