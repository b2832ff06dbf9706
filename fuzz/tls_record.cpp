// TLS record protection. A record sealed under one suite opens to the same bytes; arbitrary
// records either fail or yield a plaintext of at most 2^14 bytes inside the record.
#include "fuzz/common/fuzz.hpp"
#include "platform/tls/record.hpp"

namespace tls = platform::tls;

// Picks a suite from the first byte and builds the opener from fixed secrets, then a flag chooses
// the path. One path seals input bytes with a second object made from the same secrets and opens
// the result; the other puts a record header before raw bytes and offers that to the opener.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  auto suites = tls::implementedSuites();
  const tls::Suite& s = suites[in.byte() % suites.size()];
  const bool tls13 = s.kx == tls::KeyExchange::tls13;
  // An AEAD suite gets an empty MAC key, since its cipher authenticates the record itself.
  base::Bytes key(tls::keySize(s.cipher), 0x11), iv(tls::fixedIvSize(s.cipher, tls13), 0x22),
      mac(tls::isAead(s.cipher) ? 0 : tls::hashSize(s.mac), 0x33), secret(tls::hashSize(s.prf), 0x44);
  auto make = [&] {
    return tls13 ? tls::RecordProtection::forTls13(s, secret) : tls::RecordProtection::forTls12(s, key, iv, mac);
  };
  auto opener = make();
  FUZZ_CHECK(opener.has_value());
  auto rnd = [](base::MutByteSpan b) {
    for (auto& x : b) x = 0x5a;
  };
  if (in.flag()) {
    auto sealer = make();
    // The +1 lets the length reach kMaxPlaintext itself.
    base::ByteSpan pt = in.bytes(in.u16() % (tls::kMaxPlaintext + 1));
    std::uint8_t type = static_cast<std::uint8_t>(20 + in.byte() % 4);
    base::Bytes rec;
    FUZZ_CHECK((*sealer)->seal(type, pt, rec, rnd).has_value());
    std::uint8_t got = 0;
    base::MutByteSpan out;
    FUZZ_CHECK((*opener)->open(rec, got, out).has_value());
    FUZZ_CHECK(got == type);
    FUZZ_CHECK(out.size() == pt.size() && std::equal(out.begin(), out.end(), pt.begin()));
    return 0;
  }
  base::ByteSpan body = in.rest();
  // The length is big-endian: a 300-byte body gives 1, 44. Larger sizes than 65535 would be
  // truncated here, so they return before open.
  base::Bytes rec = {static_cast<std::uint8_t>(tls13 ? 23 : 23), 3, 3, static_cast<std::uint8_t>(body.size() >> 8),
                     static_cast<std::uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  if (body.size() > 0xffff) return 0;
  std::uint8_t type = 0;
  base::MutByteSpan out;
  if ((*opener)->open(rec, type, out)) {
    FUZZ_CHECK(out.size() <= tls::kMaxPlaintext);
    // The plaintext is a view into rec, so rec must outlive it.
    FUZZ_CHECK(out.data() >= rec.data() && out.data() + out.size() <= rec.data() + rec.size());
  }
  return 0;
}
