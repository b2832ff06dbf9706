/*
 * Lays typed packets into frame payloads and reads them back, on top of Encoder and Decoder. On
 * the way out, placePacketAt reserves the frame and writes the plaintext, which makePacket seals
 * at once and appendPacket leaves for the caller to seal. On the way in, decodePackets opens a
 * whole buffer, then parses and delivers its packets in order.
 */
#include "zarn4/transports/zarn4/framing/packet.hpp"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/fatal.hpp"

namespace zarn4::transports::zarn4::framing {

base::Error invalidPacketLengthError(std::size_t length) {
  return base::Error(fmt::format("packet: Invalid packet length: {}", length),
                     base::ErrorKind::protocol);
}

base::Error invalidPacketPayloadLengthError(std::size_t length) {
  return base::Error(fmt::format("packet: Invalid payload length: {}", length),
                     base::ErrorKind::protocol);
}

base::Result<UnsealedFrame> placePacketAt(Encoder& enc, base::MutByteSpan buf, std::size_t at,
                                          std::uint8_t type, base::ByteSpan data,
                                          std::size_t padLen) {
  if (data.size() + padLen > kMaxPacketPayloadLength) {
    base::fatal(fmt::format("BUG: makePacket() len(data) + padLen > maxPacketPayloadLength: "
                             "{} + {} > {}",
                             data.size(), padLen, kMaxPacketPayloadLength));
  }
  // 5 bytes of data with 10 of padding make an 18-byte packet and a 36-byte frame.
  const std::size_t pktLen = kPacketOverhead + data.size() + padLen;
  // reserve also checks that the frame fits in buf, so it must come before the writes below.
  auto f = TRY(enc.reserve(buf, at, pktLen));
  std::uint8_t* pkt = buf.data() + at + kFrameOverhead;
  pkt[0] = type;
  base::putU16be(pkt + 1, static_cast<std::uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(pkt + kPacketOverhead, data.data(), data.size());
  std::memset(pkt + kPacketOverhead + data.size(), 0, padLen);
  return f;
}

namespace {

// Grows out by the packet's frame and lays the packet out there.
base::Result<UnsealedFrame> placePacket(Encoder& enc, base::Bytes& out, std::uint8_t type,
                                        base::ByteSpan data, std::size_t padLen) {
  const std::size_t at = out.size();
  // Resizing may move the storage, so data must not point into out. The cap bounds the growth for
  // an oversized request, on which placePacketAt then stops the process.
  out.resize(at + kFrameOverhead + kPacketOverhead +
             std::min(data.size() + padLen, kMaxPacketPayloadLength));
  auto f = placePacketAt(enc, out, at, type, data, padLen);
  if (!f) out.resize(at);
  return f;
}

}  // namespace

base::Status makePacket(Encoder& enc, base::Bytes& out, std::uint8_t type, base::ByteSpan data,
                        std::size_t padLen) {
  auto f = TRY(placePacket(enc, out, type, data, padLen));
  enc.seal(out, f);
  return {};
}

base::Status appendPacket(Encoder& enc, base::Bytes& out, std::uint8_t type, base::ByteSpan data,
                          std::size_t padLen, std::vector<UnsealedFrame>& unsealed) {
  unsealed.push_back(TRY(placePacket(enc, out, type, data, padLen)));
  return {};
}

base::Result<Packet> parsePacket(base::ByteSpan frame) {
  base::ByteReader r(frame);
  Packet p;
  std::uint16_t len = 0;
  if (!r.u8(p.type) || !r.u16be(len)) return base::fail(invalidPacketLengthError(frame.size()));
  // A 10-byte frame has 7 bytes behind its header, so a declared length of 8 fails here.
  if (!r.bytes(len, p.payload)) return base::fail(invalidPacketPayloadLengthError(len));
  return p;
}

base::Status decodePackets(Decoder& dec, base::Bytes& buf,
                           const std::function<void(const Packet&)>& onPacket) {
  std::size_t consumed = 0;
  std::vector<DecodedFrame> frames;
  base::Status st = dec.decodeInPlace(buf, consumed, frames);
  for (const auto& f : frames) {
    auto pkt = parsePacket(base::ByteSpan(buf).subspan(f.offset, f.length));
    if (!pkt) {
      st = base::fail(std::move(pkt).error());
      // The decoder has already moved past the later frames of the batch and opened them in buf,
      // so decoding cannot resume after this error.
      consumed = f.end;
      break;
    }
    // The payload points into buf, which is trimmed below, so onPacket must copy what it keeps and
    // leave buf alone.
    onPacket(*pkt);
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(consumed));
  return st;
}

}  // namespace zarn4::transports::zarn4::framing
