#include "zarn4/transports/zarn4/framing/packet.hpp"

#include <cstdio>
#include <cstring>
#include <cstdlib>

#include <fmt/format.h>

namespace zarn4::transports::zarn4::framing {

base::Error invalidPacketLengthError(std::size_t length) {
  return base::Error(fmt::format("packet: Invalid packet length: {}", length),
                     base::ErrorKind::protocol);
}

base::Error invalidPacketPayloadLengthError(std::size_t length) {
  return base::Error(fmt::format("packet: Invalid payload length: {}", length),
                     base::ErrorKind::protocol);
}

base::Status makePacket(Encoder& enc, base::Bytes& out, std::uint8_t type, base::ByteSpan data,
                        std::size_t padLen) {
  if (data.size() + padLen > kMaxPacketPayloadLength) {
    std::fprintf(stderr, "%s\n",
                 fmt::format("BUG: makePacket() len(data) + padLen > maxPacketPayloadLength: "
                             "{} + {} > {}",
                             data.size(), padLen, kMaxPacketPayloadLength)
                     .c_str());
    std::abort();
  }
  std::uint8_t pkt[kMaximumFramePayloadLength];
  const std::size_t pktLen = kPacketOverhead + data.size() + padLen;
  pkt[0] = type;
  base::putU16be(pkt + 1, static_cast<std::uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(pkt + kPacketOverhead, data.data(), data.size());
  std::memset(pkt + kPacketOverhead + data.size(), 0, padLen);

  const std::size_t at = out.size();
  out.resize(at + pktLen + kFrameOverhead);
  auto n = enc.encode(base::MutByteSpan(out).subspan(at), base::ByteSpan(pkt, pktLen));
  if (!n) {
    out.resize(at);
    return base::fail(std::move(n).error());
  }
  return {};
}

base::Result<Packet> parsePacket(base::ByteSpan frame) {
  base::ByteReader r(frame);
  Packet p;
  std::uint16_t len = 0;
  if (!r.u8(p.type) || !r.u16be(len)) return base::fail(invalidPacketLengthError(frame.size()));
  if (!r.bytes(len, p.payload)) return base::fail(invalidPacketPayloadLengthError(len));
  return p;
}

base::Status decodePackets(Decoder& dec, base::Bytes& buf,
                           const std::function<void(const Packet&)>& onPacket) {
  base::ByteReader in(buf);
  std::uint8_t frame[kMaximumFramePayloadLength];
  base::Status st;
  while (!in.empty()) {
    auto n = dec.decode(frame, in);
    if (!n) {
      st = base::fail(std::move(n).error());
      break;
    }
    auto pkt = parsePacket(base::ByteSpan(frame, *n));
    if (!pkt) {
      st = base::fail(std::move(pkt).error());
      break;
    }
    onPacket(*pkt);
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - in.remaining()));
  return st;
}

}  // namespace zarn4::transports::zarn4::framing
