#pragma once
// Frames of an established zarn4 connection: a 2-byte length masked with the direction's
// hash DRBG, then a secretbox (XSalsa20-Poly1305) of the payload under a counter nonce.
// Nothing on the wire is plain, not even the length; a corrupt length is never reported as
// such: the decoder waits for a random number of bytes and then fails authentication.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/crypto/crypto.hpp"
#include "zarn4/common/drbg/drbg.hpp"

namespace zarn4::transports::zarn4::framing {

inline constexpr std::size_t kMaximumSegmentLength = 1448;  // largest frame on the wire
inline constexpr std::size_t kLengthLength = 2;
inline constexpr std::size_t kSecretboxOverhead = 16;
inline constexpr std::size_t kFrameOverhead = kLengthLength + kSecretboxOverhead;
inline constexpr std::size_t kMaximumFramePayloadLength = kMaximumSegmentLength - kFrameOverhead;
inline constexpr std::size_t kMinBoxLength = kSecretboxOverhead;
inline constexpr std::size_t kMaxBoxLength = kMaximumSegmentLength - kLengthLength;
inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kNoncePrefixLength = 16;
inline constexpr std::size_t kNonceLength = kNoncePrefixLength + 8;
// Per direction: secretbox key, nonce prefix, length-mask DRBG seed.
inline constexpr std::size_t kKeyMaterialLength =
    kKeyLength + kNoncePrefixLength + common::drbg::kSeedLength;
static_assert(kMaximumFramePayloadLength == 1430);
static_assert(kKeyMaterialLength == 72);

inline constexpr std::string_view kErrAgainText = "framing: More data needed to decode";
inline constexpr std::string_view kErrTagMismatchText = "framing: Poly1305 tag mismatch";
inline constexpr std::string_view kErrNonceCounterWrappedText = "framing: Nonce counter wrapped";

// Not fatal: the caller reads more bytes and calls decode again.
bool isAgain(const base::Error& e);
// "framing: Invalid payload length: %d"
base::Error invalidPayloadLengthError(std::size_t length);

// 16-byte prefix and a big-endian 64-bit counter that starts at 1; 0 means it wrapped.
struct BoxNonce {
  std::array<std::uint8_t, kNoncePrefixLength> prefix{};
  std::uint64_t counter = 1;

  base::Status bytes(std::span<std::uint8_t, kNonceLength> out) const;
};

// A frame whose counter and length mask are fixed but whose box is not sealed yet. It is
// located by offset, so the buffer may grow between reserve and seal.
struct UnsealedFrame {
  std::size_t offset = 0;  // of the length field
  std::size_t payloadLength = 0;
  std::uint64_t counter = 0;
};

// A frame opened in place: its payload is buf[offset, offset + length), and the frame
// ends at end.
struct DecodedFrame {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::size_t end = 0;
};

// The sending side of one direction; one thread at a time, except that seal and sealAll
// may run on any number of threads at once.
class Encoder {
 public:
  explicit Encoder(std::span<const std::uint8_t, kKeyMaterialLength> key);

  // Writes one frame of payload.size() + 18 bytes to the front of frame.
  base::Result<std::size_t> encode(base::MutByteSpan frame, base::ByteSpan payload);

  // encode in two halves, so that many frames can be sealed at once. reserve takes the
  // frame's counter and length mask and writes the length field of the frame at
  // buf[offset]; the payload must already sit behind the 18 bytes of overhead. The order
  // of reserve calls is the order on the wire; seal order does not matter.
  base::Result<UnsealedFrame> reserve(base::MutByteSpan buf, std::size_t offset,
                                      std::size_t payloadLength);
  void seal(base::MutByteSpan buf, const UnsealedFrame& f) const;
  // Seals them all, spread over the shared pool when there are enough to pay for it.
  void sealAll(base::MutByteSpan buf, std::span<const UnsealedFrame> frames) const;

 private:
  platform::crypto::SecretboxPrefixed box_;
  BoxNonce nonce_;
  common::drbg::HashDrbg drbg_;
};

// The receiving side of one direction; one thread at a time.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t, kKeyMaterialLength> key);

  // Decodes one frame from the front of in (consuming what it uses, including a length whose
  // body has not arrived yet) into out, which should hold 1430 bytes. Returns the payload
  // length, isAgain() when a complete length or body is not buffered, or a fatal error.
  base::Result<std::size_t> decode(base::MutByteSpan out, base::ByteReader& in);

  // Decodes every complete frame at the front of buf in place, with the same result and
  // state as calling decode until it fails or buf is used up: frames gets the frames
  // decoded before the first error, consumed what decode would have consumed, and the
  // status is that error (isAgain() for a partial frame) or success. Many frames are
  // opened on the shared pool. After a fatal error the bytes of buf past consumed are
  // unspecified.
  base::Status decodeInPlace(base::MutByteSpan buf, std::size_t& consumed,
                             std::vector<DecodedFrame>& frames);

  struct Box {
    std::size_t at;  // of the tag
    std::uint16_t length;
    bool invalidLength;
    std::size_t masksDrawn;  // length masks drawn in this batch up to this frame
  };
  // The frames of one scan, to be opened.
  struct Scanned {
    std::vector<Box> boxes;
    std::uint64_t counter = 0;  // of the first
    std::vector<std::uint8_t> opened;  // scratch of open
  };
  // decodeInPlace in two halves, so that one thread can read on while another opens the
  // frames: scan moves the state past every complete frame at the front of buf as if all of
  // them opened (with decodeInPlace's status and consumed when they do), and open, from any
  // thread, opens them in place and gives the frames before the first that fails, with its
  // error. After a failure the state is past frames that do not count; the stream is lost.
  base::Status scan(base::ByteSpan buf, std::size_t& consumed, Scanned& out);
  base::Status open(base::MutByteSpan buf, Scanned& s, std::vector<DecodedFrame>& frames) const;

 private:
  struct State {
    common::drbg::HashDrbg drbg;
    std::uint16_t pending;
    bool pendingInvalid;
    std::uint64_t counter;
  };
  // Reads lengths from the front of buf and advances s past every complete frame; returns
  // where it stopped.
  std::size_t scanFrom(base::ByteSpan buf, State& s, std::vector<Box>& boxes,
                       base::Status& end) const;
  void commit(const State& s);
  // Sets opened[i] for every box: sealed by the peer with counter + i.
  void openAll(base::MutByteSpan buf, std::span<const Box> boxes, std::uint64_t counter,
               std::vector<std::uint8_t>& opened) const;

  platform::crypto::SecretboxPrefixed box_;
  BoxNonce nonce_;
  common::drbg::HashDrbg drbg_;
  std::uint16_t nextLength_ = 0;  // 0: no length read yet; its frame's counter is nonce_'s
  bool nextLengthInvalid_ = false;
  std::vector<Box> boxes_;  // scratch of decodeInPlace
  std::vector<std::uint8_t> opened_;
};

// Any key length but 72 is a programming error and stops the process.
Encoder newEncoder(base::ByteSpan key);
Decoder newDecoder(base::ByteSpan key);

}  // namespace zarn4::transports::zarn4::framing
