/*
 * Builds Binding requests and turns received datagrams into Message objects that own their bytes.
 * A Message is built only by bindingRequest or decode, so raw_ holds at least the 20-byte header,
 * and type() and transactionId() read it without checks. The accessors parse raw_ afresh on each
 * call: attribute() finds a value, address() reads a plain address from it, and xorMappedAddress()
 * leaves the XOR decoding to the codec. Malformed input and missing attributes come back as errors
 * or nullopt.
 */
#include "platform/stun/stun.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <stun/stunmessage.h>

#include "platform/crypto/crypto.hpp"

namespace platform::stun {
namespace {

constexpr std::uint8_t kFamilyV4 = 0x01, kFamilyV6 = 0x02;

base::Error stunError(std::string_view what) {
  return base::Error::protocol("stun: " + std::string(what));
}

// The codec's view of our bytes; it only reads them here.
StunMessage view(const base::Bytes& raw) {
  StunMessage m{};
  // Not a copy: the result must not outlive raw.
  m.buffer = const_cast<std::uint8_t*>(raw.data());
  m.buffer_len = raw.size();
  return m;
}

base::Error attributeError(StunMessageReturn r, std::uint16_t type) {
  switch (r) {
    case STUN_MESSAGE_RETURN_NOT_FOUND: return stunError(fmt::format("attribute 0x{:04x} not found", type));
    case STUN_MESSAGE_RETURN_UNSUPPORTED_ADDRESS:
      return stunError(fmt::format("attribute 0x{:04x} has an unknown address family", type));
    default: return stunError(fmt::format("attribute 0x{:04x} is malformed", type));
  }
}

}  // namespace

TransactionId newTransactionId() {
  TransactionId id;
  crypto::randomBytes(id);
  return id;
}

Message Message::bindingRequest(const TransactionId& id) {
  base::Bytes raw(kHeaderSize);
  // The codec takes a 16-byte id: the cookie fills the first 4 bytes, ours the other 12.
  StunTransactionId full;
  base::putU32be(full, kMagicCookie);
  std::copy(id.begin(), id.end(), full + 4);
  StunMessage m{};
  m.buffer = raw.data();
  m.buffer_len = raw.size();
  stun_message_init(&m, STUN_REQUEST, STUN_BINDING, full);
  // The codec's length counts the header, so this keeps 20 bytes when there are no attributes.
  raw.resize(stun_message_length(&m));
  return Message(std::move(raw));
}

base::Result<Message> Message::decode(base::ByteSpan datagram) {
  base::ByteReader r(datagram);
  std::uint16_t type = 0, length = 0;
  std::uint32_t cookie = 0;
  if (!r.u16be(type) || !r.u16be(length) || !r.u32be(cookie) || !r.skip(12)) {
    return base::fail(stunError("message too short"));
  }
  // STUN leaves the top two bits of the first byte zero, which helps to tell it from other
  // protocols on the same port: 0x0101 passes, 0x8001 does not.
  if ((type & 0xC000) != 0) return base::fail(stunError("not a STUN message"));
  if (cookie != kMagicCookie) return base::fail(stunError("bad magic cookie"));
  // The length field leaves out the header: a 32-byte datagram must carry 12. Attributes are
  // padded to four bytes, hence the multiple.
  if (length != r.remaining() || length % 4 != 0) {
    return base::fail(stunError("length does not match the datagram"));
  }
  // The codec walks the attributes: each header and padded value must fit the message.
  int valid = stun_message_validate_buffer_length(datagram.data(), datagram.size(), true);
  if (valid != static_cast<int>(datagram.size())) {
    return base::fail(stunError("truncated or malformed attributes"));
  }
  return Message(base::Bytes(datagram.begin(), datagram.end()));
}

std::uint16_t Message::type() const { return base::getU16be(raw_.data()); }

TransactionId Message::transactionId() const {
  TransactionId id;
  std::copy_n(raw_.begin() + 8, id.size(), id.begin());
  return id;
}

// The span points into raw_, so it is valid only while this Message keeps its bytes.
std::optional<base::ByteSpan> Message::attribute(std::uint16_t type) const {
  StunMessage m = view(raw_);
  std::uint16_t len = 0;
  const void* p = stun_message_find(&m, static_cast<StunAttribute>(type), &len);
  if (p == nullptr) return std::nullopt;
  return base::ByteSpan(static_cast<const std::uint8_t*>(p), len);
}

base::Result<net::TcpAddr> Message::xorMappedAddress() const {
  StunMessage m = view(raw_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  StunMessageReturn r = stun_message_find_xor_addr(&m, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &ss, &len);
  if (r != STUN_MESSAGE_RETURN_SUCCESS) return base::fail(attributeError(r, kAttrXorMappedAddress));
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    return net::TcpAddr{net::IpAddr::fromV4Bytes(reinterpret_cast<const std::uint8_t*>(&in->sin_addr)),
                        ntohs(in->sin_port)};
  }
  // Success with any other family means IPv6; an unknown family was returned as an error above.
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  return net::TcpAddr{net::IpAddr::fromV6Bytes(in6->sin6_addr.s6_addr), ntohs(in6->sin6_port)};
}

// RFC 5389 section 15.1: a reserved byte, the family, the port and the address.
base::Result<net::TcpAddr> Message::address(std::uint16_t type) const {
  auto value = attribute(type);
  if (!value) return base::fail(attributeError(STUN_MESSAGE_RETURN_NOT_FOUND, type));
  base::ByteReader r(*value);
  std::uint8_t reserved = 0, family = 0;
  std::uint16_t port = 0;
  base::ByteSpan ip;
  if (!r.u8(reserved) || !r.u8(family) || !r.u16be(port)) {
    return base::fail(attributeError(STUN_MESSAGE_RETURN_INVALID, type));
  }
  // IPv4 values are exactly 8 bytes, IPv6 ones 20; r.empty() refuses anything longer. 00 01 0D 96
  // followed by four bytes is IPv4 with port 3478.
  if (family == kFamilyV4 && r.bytes(4, ip) && r.empty()) {
    return net::TcpAddr{net::IpAddr::fromV4Bytes(ip.data()), port};
  }
  if (family == kFamilyV6 && r.bytes(16, ip) && r.empty()) {
    return net::TcpAddr{net::IpAddr::fromV6Bytes(ip.data()), port};
  }
  if (family != kFamilyV4 && family != kFamilyV6) {
    return base::fail(attributeError(STUN_MESSAGE_RETURN_UNSUPPORTED_ADDRESS, type));
  }
  // The family is known here, so the address had the wrong size.
  return base::fail(attributeError(STUN_MESSAGE_RETURN_INVALID, type));
}

}  // namespace platform::stun
