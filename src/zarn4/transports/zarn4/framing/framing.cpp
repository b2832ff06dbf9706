#include "zarn4/transports/zarn4/framing/framing.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/crypto/crypto.hpp"
#include "zarn4/common/csrand/csrand.hpp"

namespace zarn4::transports::zarn4::framing {
namespace {

namespace crypto = platform::crypto;
using common::drbg::HashDrbg;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

using KeySpan = std::span<const std::uint8_t, kKeyMaterialLength>;

std::array<std::uint8_t, kKeyLength> boxKey(KeySpan k) {
  std::array<std::uint8_t, kKeyLength> out;
  std::copy_n(k.begin(), kKeyLength, out.begin());
  return out;
}
BoxNonce boxNonce(KeySpan k) {
  BoxNonce n;
  std::copy_n(k.begin() + kKeyLength, kNoncePrefixLength, n.prefix.begin());
  return n;
}
HashDrbg lengthDrbg(KeySpan k) {
  common::drbg::Seed s;
  std::copy_n(k.begin() + kKeyLength + kNoncePrefixLength, s.bytes.size(), s.bytes.begin());
  return HashDrbg(s);
}
std::uint16_t lengthMask(HashDrbg& d) { return base::getU16be(d.nextBlock().data()); }

base::Error errAgain() { return base::Error(std::string(kErrAgainText)); }
base::Error errTagMismatch() {
  return base::Error(std::string(kErrTagMismatchText), base::ErrorKind::protocol);
}
base::Error errShortBuffer() { return base::Error("short buffer"); }

}  // namespace

bool isAgain(const base::Error& e) { return e.text() == kErrAgainText; }

base::Error invalidPayloadLengthError(std::size_t length) {
  return base::Error(fmt::format("framing: Invalid payload length: {}", length));
}

base::Status BoxNonce::bytes(std::span<std::uint8_t, kNonceLength> out) const {
  if (counter == 0) return base::fail(std::string(kErrNonceCounterWrappedText));
  std::copy(prefix.begin(), prefix.end(), out.begin());
  base::putU64be(out.data() + kNoncePrefixLength, counter);
  return {};
}

Encoder::Encoder(KeySpan key) : key_(boxKey(key)), nonce_(boxNonce(key)), drbg_(lengthDrbg(key)) {}

base::Result<std::size_t> Encoder::encode(base::MutByteSpan frame, base::ByteSpan payload) {
  if (payload.size() > kMaximumFramePayloadLength) {
    return base::fail(invalidPayloadLengthError(payload.size()));
  }
  const std::size_t frameLen = payload.size() + kFrameOverhead;
  if (frame.size() < frameLen) return base::fail(errShortBuffer());

  std::array<std::uint8_t, kNonceLength> nonce;
  TRY(nonce_.bytes(nonce));
  ++nonce_.counter;

  crypto::secretboxSeal(frame.subspan(kLengthLength, frameLen - kLengthLength), payload, nonce,
                        key_);
  const auto boxLen = static_cast<std::uint16_t>(frameLen - kLengthLength);
  base::putU16be(frame.data(), static_cast<std::uint16_t>(boxLen ^ lengthMask(drbg_)));
  return frameLen;
}

Decoder::Decoder(KeySpan key) : key_(boxKey(key)), nonce_(boxNonce(key)), drbg_(lengthDrbg(key)) {}

base::Result<std::size_t> Decoder::decode(base::MutByteSpan out, base::ByteReader& in) {
  if (nextLength_ == 0) {
    if (in.remaining() < kLengthLength) return base::fail(errAgain());
    TRY(nonce_.bytes(nextNonce_));
    std::uint16_t masked = 0;
    (void)in.u16be(masked);
    std::uint16_t len = static_cast<std::uint16_t>(masked ^ lengthMask(drbg_));
    if (len < kMinBoxLength || len > kMaxBoxLength) {
      // Waiting for a random length keeps a corrupt length from showing on the wire.
      nextLengthInvalid_ = true;
      len = static_cast<std::uint16_t>(common::csrand::intRange(kMinBoxLength, kMaxBoxLength));
    }
    nextLength_ = len;
  }

  if (in.remaining() < nextLength_) return base::fail(errAgain());
  const std::size_t payloadLen = nextLength_ - kSecretboxOverhead;
  if (out.size() < payloadLen) return base::fail(errShortBuffer());

  base::ByteSpan box;
  (void)in.bytes(nextLength_, box);
  if (!crypto::secretboxOpen(out.first(payloadLen), box, nextNonce_, key_) || nextLengthInvalid_) {
    // The stream is out of step with the peer from here on; the state stays as it is.
    return base::fail(errTagMismatch());
  }
  nextLength_ = 0;
  ++nonce_.counter;
  return payloadLen;
}

Encoder newEncoder(base::ByteSpan key) {
  if (key.size() != kKeyMaterialLength) {
    die(fmt::format("BUG: Invalid encoder key length: {}", key.size()));
  }
  return Encoder(KeySpan(key.data(), kKeyMaterialLength));
}

Decoder newDecoder(base::ByteSpan key) {
  if (key.size() != kKeyMaterialLength) {
    die(fmt::format("BUG: Invalid decoder key length: {}", key.size()));
  }
  return Decoder(KeySpan(key.data(), kKeyMaterialLength));
}

}  // namespace zarn4::transports::zarn4::framing
