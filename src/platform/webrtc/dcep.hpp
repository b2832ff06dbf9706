#pragma once
// The data channel establishment protocol (RFC 8832) and the payload identifiers of
// RFC 8831 section 8.

#include <cstdint>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace platform::webrtc::dcep {

enum Ppid : std::uint32_t {
  kPpidControl = 50,
  kPpidString = 51,
  kPpidBinaryPartial = 52,  // deprecated; read as binary
  kPpidBinary = 53,
  kPpidStringPartial = 54,  // deprecated; read as string
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

// RFC 8832 section 8.2.2.
enum ChannelType : std::uint8_t {
  kReliable = 0x00,
  kReliableUnordered = 0x80,
  kPartialRexmit = 0x01,
  kPartialRexmitUnordered = 0x81,
  kPartialTimed = 0x02,
  kPartialTimedUnordered = 0x82,
};

struct Open {
  std::uint8_t channelType = kReliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;

  bool ordered() const { return (channelType & 0x80) == 0; }
};
struct Ack {};

using Message = std::variant<Open, Ack>;

base::Bytes encode(const Open& m);
base::Bytes encodeAck();
// Refuses unknown message or channel types and lengths that do not add up exactly.
base::Result<Message> decode(base::ByteSpan b);

}  // namespace platform::webrtc::dcep
