// Elligator 2 representatives: decoding ignores the two top bits, and the representative of
// a key pair decodes to that pair's public key.
#include "fuzz/common/fuzz.hpp"
#include "zarn4/internal/x25519ell2/x25519ell2.hpp"

namespace ell = zarn4::internal::x25519ell2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 33) return 0;
  ell::Bytes32 in{};
  std::copy(data, data + 32, in.begin());
  const std::uint8_t tweak = data[32];

  ell::Bytes32 pk{}, pkMasked{};
  ell::RepresentativeToPublicKey(pk, in);
  ell::Bytes32 masked = in;
  masked[31] = static_cast<std::uint8_t>((masked[31] & 0x3F) | (tweak & 0xC0));
  ell::RepresentativeToPublicKey(pkMasked, masked);
  FUZZ_CHECK(pk == pkMasked);
  // A u-coordinate is reduced: below 2^255 - 19.
  FUZZ_CHECK((pk[31] & 0x80) == 0);

  // The same 32 bytes as a private key.
  ell::Bytes32 pub{}, repr{};
  ell::Bytes32 untouchedPub{}, untouchedRepr{};
  untouchedPub.fill(0xAA);
  untouchedRepr.fill(0xAA);
  pub = untouchedPub;
  repr = untouchedRepr;
  if (ell::ScalarBaseMult(pub, repr, in, tweak)) {
    ell::Bytes32 back{};
    ell::RepresentativeToPublicKey(back, repr);
    FUZZ_CHECK(back == pub);
    FUZZ_CHECK((repr[31] & 0xC0) == (tweak & 0xC0));
  } else {
    FUZZ_CHECK(pub == untouchedPub && repr == untouchedRepr);
  }
  return 0;
}
