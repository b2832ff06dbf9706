/*
 * Writes and reads the messages that open a data channel: an OPEN with the channel's parameters,
 * or the one-byte ACK that answers it. decode picks the layout by the first byte and copies the
 * texts, so its result does not depend on the input buffer.
 */
#include "platform/webrtc/dcep.hpp"

namespace platform::webrtc::dcep {
namespace {
constexpr std::uint8_t kOpen = 0x03;
constexpr std::uint8_t kAck = 0x02;

bool knownType(std::uint8_t t) {
  switch (t) {
    case kReliable: case kReliableUnordered: case kPartialRexmit:
    case kPartialRexmitUnordered: case kPartialTimed: case kPartialTimedUnordered:
      return true;
  }
  return false;
}
}  // namespace

base::Bytes encode(const Open& m) {
  base::ByteWriter w;
  w.u8(kOpen).u8(m.channelType).u16be(m.priority).u32be(m.reliability);
  // Both lengths come before both texts, after 8 bytes of fixed fields: label "chat" with an empty
  // protocol gives lengths 4 and 0 and 16 bytes in all.
  w.u16be(static_cast<std::uint16_t>(m.label.size()));
  w.u16be(static_cast<std::uint16_t>(m.protocol.size()));
  w.text(m.label).text(m.protocol);
  return w.take();
}

base::Bytes encodeAck() { return {kAck}; }

base::Result<Message> decode(base::ByteSpan b) {
  base::ByteReader r(b);
  std::uint8_t type = 0;
  if (!r.u8(type)) return base::fail(base::Error::protocol("dcep: empty message"));
  if (type == kAck) {
    if (!r.empty()) return base::fail(base::Error::protocol("dcep: bad ACK length"));
    return Message(Ack{});
  }
  if (type != kOpen) return base::fail(base::Error::protocol("dcep: unknown message type"));
  Open m;
  std::uint16_t labelLen = 0, protoLen = 0;
  base::ByteSpan label, proto;
  // A read past the end stops the chain, and r.empty() refuses bytes after the protocol.
  if (!r.u8(m.channelType) || !r.u16be(m.priority) || !r.u32be(m.reliability) ||
      !r.u16be(labelLen) || !r.u16be(protoLen) || !r.bytes(labelLen, label) ||
      !r.bytes(protoLen, proto) || !r.empty()) {
    return base::fail(base::Error::protocol("dcep: bad OPEN length"));
  }
  if (!knownType(m.channelType)) {
    return base::fail(base::Error::protocol("dcep: unknown channel type"));
  }
  m.label.assign(label.begin(), label.end());
  m.protocol.assign(proto.begin(), proto.end());
  return Message(std::move(m));
}

}  // namespace platform::webrtc::dcep
