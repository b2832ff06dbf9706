#include "zarn4/transports/ossellite/hpkp.hpp"

#include <idn2.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "zarn4/common/log/log.hpp"

namespace zarn4::transports::ossellite {

base::Result<std::string> normalizeHost(std::string_view host) {
  // STD3 allows only letters, digits and hyphens among the ASCII characters of a label;
  // libidn2 drops the others silently instead of refusing them, so they are refused here.
  for (unsigned char c : host) {
    if (c < 0x80 && !std::isalnum(c) && c != '-' && c != '.') {
      return base::fail("idna: disallowed rune U+" + fmt::format("{:04X}", c));
    }
  }
  std::string in(host);
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(in.c_str()),
                          reinterpret_cast<std::uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_TRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  if (rc != IDN2_OK) return base::fail(std::string("idna: ") + idn2_strerror(rc));
  std::string result(out);
  idn2_free(out);
  // The mapping lower-cases non-ASCII labels; pure ASCII ones pass through as written.
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // An absolute name is the same host, which the TLS client verifies and names without the
  // dot: its pins must hold for it too.
  if (result.size() > 1 && result.back() == '.') result.pop_back();
  return result;
}

base::Result<std::string> spkiPin(base::ByteSpan der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return base::fail("x509: malformed certificate");
  unsigned char* spki = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  X509_free(x);
  if (len <= 0) return base::fail("x509: malformed public key");
  auto digest = platform::crypto::sha256(base::ByteSpan(spki, static_cast<std::size_t>(len)));
  OPENSSL_free(spki);
  return platform::encoding::base64Encode(digest);
}

base::Status HpkpDatabase::tryAdd(std::string_view host, const std::vector<std::string>& pins,
                                  SystemTime expiry) {
  std::string h = TRY(normalizeHost(host));
  pins_[h] = PinEntry{std::set<std::string>(pins.begin(), pins.end()), expiry};
  return {};
}

void HpkpDatabase::Add(std::string_view host, const std::vector<std::string>& pins,
                       SystemTime expiry) {
  if (auto st = tryAdd(host, pins, expiry); !st) {
    common::log::Fatal("failed to add hpkp pin, invalid host: " + st.error().text());
  }
}

std::pair<std::string, bool> HpkpDatabase::HasPins(std::string_view host) const {
  auto h = normalizeHost(host);
  if (!h) return {std::string(host), false};
  auto it = pins_.find(*h);
  return {*h, it != pins_.end() && now_() < it->second.expiry};
}

bool HpkpDatabase::Validate(std::string_view host,
                            const platform::http::CertChains& chains) const {
  auto h = normalizeHost(host);
  if (!h) return false;
  auto it = pins_.find(*h);
  if (it == pins_.end()) return false;
  if (now_() >= it->second.expiry) return true;
  for (const auto& chain : chains) {
    for (const auto& cert : chain) {
      auto pin = spkiPin(cert);
      if (pin && it->second.digests.contains(*pin)) return true;
    }
  }
  return false;
}

const HpkpDatabase& builtinPins() {
  static const HpkpDatabase db = [] {
    HpkpDatabase d;
    // Computed by scripts/ossel-pins.sh from Debian's ca-certificates: the four roots of the
    // host's own CA and the two older roots that cross-sign them, so that both the short
    // chain and the cross-signed one a client may build carry a pin.
    d.Add(kBuiltinPinHost,
          {
              "hxqRlPTu1bMS/0DITB1SSu0vd4u/8l8TjPgfaAp63Gc=",  // GTS_Root_R1
              "Vfd95BwDeSQo+NUYxVEEIlvkOlWY2SalKK1lPhzOx78=",  // GTS_Root_R2
              "QXnt2YHvdHR3tJYmQIr0Paosp6t/nggsEGD4QJZ3Q0g=",  // GTS_Root_R3
              "mEflZT5enoR1FuXLgYYGqnVEoZvmf9c2bVBpiOjYQ0c=",  // GTS_Root_R4
              "K87oWBWM9UZfyddvDfoxL+8lpNyoUB2ptGtn0fv6G2Q=",  // GlobalSign_Root_CA
              "CLOmM1/OXvSPjw5UOYbAf9GKOxImEp9hhku9W90fHMk=",  // GlobalSign_ECC_Root_CA_-_R4
          },
          kBuiltinPinExpiry);
    return d;
  }();
  return db;
}

}  // namespace zarn4::transports::ossellite
