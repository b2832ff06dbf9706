/*
 * Turns payloads into masked, sealed frames and back, with an Encoder and a Decoder built from the
 * same 72 bytes at the two ends of a direction. Both keep a counter that numbers the boxes and a
 * DRBG that gives one length mask per frame, and these must stay in step. Sending splits into
 * reserve, which spends a counter and a mask in wire order, and seal, which changes no state. For
 * batches, scanFrom walks the lengths on a copy of the decoder's state, commit stores that copy
 * back, and openAll opens the boxes.
 */
#include "zarn4/transports/zarn4/framing/framing.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/pool.hpp"
#include "zarn4/common/csrand/csrand.hpp"

namespace zarn4::transports::zarn4::framing {
namespace {

using common::drbg::HashDrbg;

// Below this many frames a batch runs on its own thread: waking helpers costs more than
// it saves, and a bridge with many small connections keeps its cores for them.
// Frames per thread of a batch that the pool shares out (sealing one takes about a
// microsecond): fewer would cost more in wakes than they save.
constexpr std::size_t kFramesPerThread = 32;


using KeySpan = std::span<const std::uint8_t, kKeyMaterialLength>;

// The nonce prefix never changes in a direction, so its subkey is derived once.
platform::crypto::SecretboxPrefixed boxOf(KeySpan k) {
  // Key bytes 0 to 31 are the secretbox key and 32 to 47 the nonce prefix. With the prefix held in
  // the box, seal and open are passed just the counter.
  return platform::crypto::SecretboxPrefixed(k.first(kKeyLength),
                                             k.subspan(kKeyLength, kNoncePrefixLength));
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
// Draws a fresh block on every call and uses its first two bytes, so it must run exactly once per
// frame on either side; one extra or missing call puts all later lengths out of step.
std::uint16_t lengthMask(HashDrbg& d) { return base::getU16be(d.nextBlock().data()); }

base::Error errAgain() { return base::Error::needInput(std::string(kErrAgainText)); }
base::Error errTagMismatch() {
  return base::Error(std::string(kErrTagMismatchText), base::ErrorKind::protocol);
}
base::Error errShortBuffer() { return base::Error("short buffer"); }
base::Error errWrapped() { return base::Error(std::string(kErrNonceCounterWrappedText)); }

}  // namespace

bool isAgain(const base::Error& e) { return e.needsInput(); }

base::Error invalidPayloadLengthError(std::size_t length) {
  return base::Error(fmt::format("framing: Invalid payload length: {}", length));
}

base::Status BoxNonce::bytes(std::span<std::uint8_t, kNonceLength> out) const {
  // The counter reaches 0 after 2^64 - 1. Going on would repeat nonces under the same key, which
  // breaks a secretbox, so no nonce is written then.
  if (counter == 0) return base::fail(errWrapped());
  std::copy(prefix.begin(), prefix.end(), out.begin());
  base::putU64be(out.data() + kNoncePrefixLength, counter);
  return {};
}

Encoder::Encoder(KeySpan key)
    : box_(boxOf(key)), nonce_(boxNonce(key)), drbg_(lengthDrbg(key)) {}

base::Result<std::size_t> Encoder::encode(base::MutByteSpan frame, base::ByteSpan payload) {
  if (payload.size() > kMaximumFramePayloadLength) {
    return base::fail(invalidPayloadLengthError(payload.size()));
  }
  const std::size_t frameLen = payload.size() + kFrameOverhead;
  if (frame.size() < frameLen) return base::fail(errShortBuffer());
  auto f = TRY(reserve(frame, 0, payload.size()));
  box_.seal(frame.data() + kLengthLength, frame.data() + kFrameOverhead, payload.data(),
            payload.size(), f.counter);
  return frameLen;
}

base::Result<UnsealedFrame> Encoder::reserve(base::MutByteSpan buf, std::size_t offset,
                                             std::size_t payloadLength) {
  if (payloadLength > kMaximumFramePayloadLength) {
    return base::fail(invalidPayloadLengthError(payloadLength));
  }
  const std::size_t frameLen = payloadLength + kFrameOverhead;
  // Testing offset first keeps the subtraction from going below zero. All checks come before the
  // counter and mask are taken, so a refused call leaves the stream in step with the peer.
  if (offset > buf.size() || buf.size() - offset < frameLen) return base::fail(errShortBuffer());
  if (nonce_.counter == 0) return base::fail(errWrapped());
  UnsealedFrame f{.offset = offset, .payloadLength = payloadLength, .counter = nonce_.counter++};
  // The length field counts tag and ciphertext but not itself: 100 bytes of payload give 116, and
  // the limit of 1430 gives 1446, the most the decoder accepts.
  const auto boxLen = static_cast<std::uint16_t>(payloadLength + kSecretboxOverhead);
  base::putU16be(buf.data() + offset, static_cast<std::uint16_t>(boxLen ^ lengthMask(drbg_)));
  return f;
}

// Encrypts the payload where it lies. A second call for the same frame would turn the ciphertext
// back into plaintext, as XSalsa20 XORs the same key stream.
void Encoder::seal(base::MutByteSpan buf, const UnsealedFrame& f) const {
  std::uint8_t* frame = buf.data() + f.offset;
  box_.seal(frame + kLengthLength, frame + kFrameOverhead, frame + kFrameOverhead,
            f.payloadLength, f.counter);
}

void Encoder::sealAll(base::MutByteSpan buf, std::span<const UnsealedFrame> frames) const {
  // Up to 63 frames are sealed on the calling thread; 64 are enough for two shares of 32.
  if (frames.size() < 2 * kFramesPerThread) {
    for (const auto& f : frames) seal(buf, f);
    return;
  }
  base::Pool::shared().forEach(frames.size(), [&](std::size_t i) { seal(buf, frames[i]); },
                               kFramesPerThread);
}

Decoder::Decoder(KeySpan key)
    : box_(boxOf(key)), nonce_(boxNonce(key)), drbg_(lengthDrbg(key)) {}

base::Result<std::size_t> Decoder::decode(base::MutByteSpan out, base::ByteReader& in) {
  // Zero can mean that no length was read because an accepted length is at least 16. A length read
  // by an earlier call is kept here, so waiting for its body neither reads two more bytes nor
  // draws a second mask.
  if (nextLength_ == 0) {
    if (in.remaining() < kLengthLength) return base::fail(errAgain());
    if (nonce_.counter == 0) return base::fail(errWrapped());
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
  // Cannot go below zero, since nextLength_ is at least 16 here; exactly 16 is an empty payload.
  const std::size_t payloadLen = nextLength_ - kSecretboxOverhead;
  // Checked before the body is taken from in, so a caller may retry with a larger out.
  if (out.size() < payloadLen) return base::fail(errShortBuffer());

  base::ByteSpan box;
  (void)in.bytes(nextLength_, box);
  if (nextLengthInvalid_ || !box_.open(box.data(), out.data(), box.data() + kSecretboxOverhead,
                                        payloadLen, nonce_.counter)) {
    // The stream is out of step with the peer from here on; the state stays as it is.
    return base::fail(errTagMismatch());
  }
  nextLength_ = 0;
  ++nonce_.counter;
  return payloadLen;
}

std::size_t Decoder::scanFrom(base::ByteSpan buf, State& s, std::vector<Box>& boxes,
                              base::Status& end) const {
  // Lengths are masked, not encrypted: every frame boundary is known before any box is
  // opened.
  std::size_t masks = 0, pos = 0;
  while (pos < buf.size()) {
    if (s.pending == 0) {
      if (buf.size() - pos < kLengthLength) {
        end = base::fail(errAgain());
        break;
      }
      if (s.counter == 0) {
        end = base::fail(errWrapped());
        break;
      }
      s.pending = static_cast<std::uint16_t>(base::getU16be(buf.data() + pos) ^ lengthMask(s.drbg));
      // Counted apart from the boxes because a frame whose length came with an earlier call draws
      // no mask here: its masksDrawn is 0 and the next frame's is 1.
      ++masks;
      pos += kLengthLength;
      if (s.pending < kMinBoxLength || s.pending > kMaxBoxLength) {
        s.pendingInvalid = true;
        s.pending =
            static_cast<std::uint16_t>(common::csrand::intRange(kMinBoxLength, kMaxBoxLength));
      }
    }
    if (buf.size() - pos < s.pending) {
      end = base::fail(errAgain());
      break;
    }
    boxes.push_back({pos, s.pending, s.pendingInvalid, masks});
    pos += s.pending;
    if (s.pendingInvalid) break;  // it fails whatever it holds
    s.pending = 0;
    ++s.counter;
  }
  return pos;
}

void Decoder::openAll(base::MutByteSpan buf, std::span<const Box> boxes, std::uint64_t counter,
                      std::vector<std::uint8_t>& opened) const {
  opened.assign(boxes.size(), 0);
  auto open = [&](std::size_t i) {
    const Box& b = boxes[i];
    std::uint8_t* box = buf.data() + b.at;
    // counter + i cannot wrap, since scanFrom adds no more boxes once the counter reaches 0.
    opened[i] = !b.invalidLength &&
                box_.open(box, box + kSecretboxOverhead, box + kSecretboxOverhead,
                          b.length - kSecretboxOverhead, counter + i);
  };
  if (boxes.size() < 2 * kFramesPerThread) {
    // Stopping at the first failure leaves the rest of buf as it was.
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      open(i);
      if (!opened[i]) break;
    }
  } else {
    base::Pool::shared().forEach(boxes.size(), open, kFramesPerThread);
  }
}

base::Status Decoder::decodeInPlace(base::MutByteSpan buf, std::size_t& consumed,
                                    std::vector<DecodedFrame>& frames) {
  frames.clear();
  boxes_.clear();
  // The scan works on a copy, committed below as far as decode would have got.
  State s{drbg_, nextLength_, nextLengthInvalid_, nonce_.counter};
  base::Status end;
  const std::size_t pos = scanFrom(buf, s, boxes_, end);
  openAll(buf, boxes_, nonce_.counter, opened_);

  for (std::size_t i = 0; i < boxes_.size(); ++i) {
    const Box& b = boxes_[i];
    if (!opened_[i]) {
      // Where decode leaves a frame that fails: its length pending, its counter current.
      nonce_.counter += i;
      nextLength_ = b.length;
      nextLengthInvalid_ = b.invalidLength;
      // drbg_ is still where it was before the scan, so the masks up to this frame are drawn
      // again. If the third of five boxes with new lengths fails, i is 2, the counter moves by 2
      // and three masks are drawn; the two frames behind it leave no trace in the state.
      for (std::size_t m = 0; m < b.masksDrawn; ++m) (void)drbg_.nextBlock();
      consumed = b.at + b.length;
      return base::fail(errTagMismatch());
    }
    frames.push_back({.offset = b.at + kSecretboxOverhead,
                      .length = b.length - kSecretboxOverhead,
                      .end = b.at + b.length});
  }
  commit(s);
  consumed = pos;
  return end;
}

void Decoder::commit(const State& s) {
  nonce_.counter = s.counter;
  nextLength_ = s.pending;
  nextLengthInvalid_ = s.pendingInvalid;
  drbg_ = s.drbg;
}

base::Status Decoder::scan(base::ByteSpan buf, std::size_t& consumed, Scanned& out) {
  out.boxes.clear();
  out.counter = nonce_.counter;
  State s{drbg_, nextLength_, nextLengthInvalid_, nonce_.counter};
  base::Status end;
  // An out-of-range length does not show as such in the status; its box is marked, and open
  // reports a tag mismatch.
  consumed = scanFrom(buf, s, out.boxes, end);
  commit(s);
  return end;
}

// Reads box_ but not the counter, DRBG or pending length, so scan may move those on meanwhile. The
// offsets in s need buf to hold the scanned bytes at the same places.
base::Status Decoder::open(base::MutByteSpan buf, Scanned& s, std::vector<DecodedFrame>& frames) const {
  frames.clear();
  openAll(buf, s.boxes, s.counter, s.opened);
  for (std::size_t i = 0; i < s.boxes.size(); ++i) {
    const Box& b = s.boxes[i];
    if (!s.opened[i]) return base::fail(errTagMismatch());
    frames.push_back({.offset = b.at + kSecretboxOverhead,
                      .length = b.length - kSecretboxOverhead,
                      .end = b.at + b.length});
  }
  return {};
}

Encoder newEncoder(base::ByteSpan key) {
  // The check must come first: the fixed-size span takes 72 bytes from the pointer whatever
  // key.size() is.
  if (key.size() != kKeyMaterialLength) {
    base::fatal(fmt::format("BUG: Invalid encoder key length: {}", key.size()));
  }
  return Encoder(KeySpan(key.data(), kKeyMaterialLength));
}

Decoder newDecoder(base::ByteSpan key) {
  if (key.size() != kKeyMaterialLength) {
    base::fatal(fmt::format("BUG: Invalid decoder key length: {}", key.size()));
  }
  return Decoder(KeySpan(key.data(), kKeyMaterialLength));
}

}  // namespace zarn4::transports::zarn4::framing
