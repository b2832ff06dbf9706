#pragma once
// Packets, the plaintext of one frame: type, big-endian payload length, payload, and zero
// padding up to the frame's size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "zarn4/transports/zarn4/framing/framing.hpp"

namespace zarn4::transports::zarn4::framing {

enum class PacketType : std::uint8_t {
  payload = 0,
  prngSeed = 1,  // the bridge's distribution seed; receivers ignore unknown types
};

inline constexpr std::size_t kPacketOverhead = 3;
inline constexpr std::size_t kMaxPacketPayloadLength = kMaximumFramePayloadLength - kPacketOverhead;
inline constexpr std::size_t kSeedPacketPayloadLength = common::drbg::kSeedLength;
// The smallest frame, and the frame of a seed packet.
inline constexpr std::size_t kMinPacketFrameLength = kFrameOverhead + kPacketOverhead;
inline constexpr std::size_t kSeedFrameLength = kMinPacketFrameLength + kSeedPacketPayloadLength;
static_assert(kMaxPacketPayloadLength == 1427);
static_assert(kSeedFrameLength == 45);

// "packet: Invalid packet length: %d"
base::Error invalidPacketLengthError(std::size_t length);
// "packet: Invalid payload length: %d"
base::Error invalidPacketPayloadLengthError(std::size_t length);

// Encodes one packet as one frame appended to out. data + padLen above 1427 is a programming
// error and stops the process.
base::Status makePacket(Encoder& enc, base::Bytes& out, std::uint8_t type, base::ByteSpan data,
                        std::size_t padLen);
// makePacket with the sealing left for a later enc.sealAll(out, unsealed), so that the frames
// of a burst can be sealed together.
base::Status appendPacket(Encoder& enc, base::Bytes& out, std::uint8_t type, base::ByteSpan data,
                          std::size_t padLen, std::vector<UnsealedFrame>& unsealed);
// Lays one packet out as an unsealed frame at buf[at, at + 21 + data + padLen), which must
// fit in buf; nothing of buf outside the frame is touched.
base::Result<UnsealedFrame> placePacketAt(Encoder& enc, base::MutByteSpan buf, std::size_t at,
                                          std::uint8_t type, base::ByteSpan data,
                                          std::size_t padLen);
inline base::Status makePacket(Encoder& enc, base::Bytes& out, PacketType type,
                               base::ByteSpan data, std::size_t padLen) {
  return makePacket(enc, out, static_cast<std::uint8_t>(type), data, padLen);
}

struct Packet {
  std::uint8_t type = 0;
  base::ByteSpan payload;  // points into the decoded frame
};

// The packet of one decoded frame; the padding is not examined.
base::Result<Packet> parsePacket(base::ByteSpan frame);

// Decodes every complete frame at the front of buf, removing what was consumed, and hands
// each packet to onPacket. Ends with the first error: isAgain() when part of a frame is still
// buffered, otherwise a fatal decoding or packet error. Success means buf is empty.
base::Status decodePackets(Decoder& dec, base::Bytes& buf,
                           const std::function<void(const Packet&)>& onPacket);

}  // namespace zarn4::transports::zarn4::framing
