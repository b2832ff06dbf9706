#pragma once
// STUN messages (RFC 5389) on the codec that libnice ships, wrapped once: Binding requests,
// decoding of received datagrams, and the address attributes, XOR-MAPPED-ADDRESS and the
// RFC 5780 ones the codec does not name (OTHER-ADDRESS, RESPONSE-ORIGIN), read raw.

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/net/addr.hpp"

namespace platform::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;

inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrResponseOrigin = 0x802B;
inline constexpr std::uint16_t kAttrOtherAddress = 0x802C;

using TransactionId = std::array<std::uint8_t, 12>;

// From the system's secure random source.
TransactionId newTransactionId();

class Message {
 public:
  // A Binding request without attributes.
  static Message bindingRequest(const TransactionId& id);
  // A whole datagram as one message: at least a header, the magic cookie, a length that
  // matches the datagram and attributes that fill it exactly.
  static base::Result<Message> decode(base::ByteSpan datagram);

  std::uint16_t type() const;
  TransactionId transactionId() const;
  base::ByteSpan bytes() const { return raw_; }

  // The value of the first attribute of the type.
  std::optional<base::ByteSpan> attribute(std::uint16_t type) const;
  base::Result<net::TcpAddr> xorMappedAddress() const;
  // An attribute in the MAPPED-ADDRESS encoding (OTHER-ADDRESS and RESPONSE-ORIGIN use it).
  base::Result<net::TcpAddr> address(std::uint16_t type) const;

 private:
  explicit Message(base::Bytes raw) : raw_(std::move(raw)) {}
  base::Bytes raw_;
};

}  // namespace platform::stun
