#pragma once
// drovik packets: a 16-byte truncated HMAC-SHA256 tag over an AES-256-CTR encrypted header
// (total length, payload length, type), payload and zero padding. Each write is one burst
// of packets whose tail length follows a per-connection random distribution.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/net/conn.hpp"
#include "zarn4/common/probdist/probdist.hpp"

namespace zarn4::transports::drovik {

inline constexpr std::size_t kMaxSegmentLength = 1448;
inline constexpr std::size_t kPacketOverhead = 21;
inline constexpr std::size_t kMaxPacketPayload = kMaxSegmentLength - kPacketOverhead;
inline constexpr std::size_t kTagLength = 16;
inline constexpr std::size_t kHeaderLength = 5;
inline constexpr std::size_t kMasterKeyLength = 32;
inline constexpr std::size_t kTicketKeyLength = 32;
inline constexpr std::size_t kTicketLength = 112;
inline constexpr std::size_t kTicketPacketPayload = kTicketKeyLength + kTicketLength;
inline constexpr std::size_t kSeedPacketPayload = 32;
inline constexpr int kMinBurstTarget = static_cast<int>(kPacketOverhead);
inline constexpr int kMaxBurstTarget = static_cast<int>(kMaxSegmentLength);

enum class PacketType : std::uint8_t { payload = 1, newTicket = 2, prngSeed = 4 };

inline constexpr const char* kErrInvalidPacket = "drovik: invalid packet";
inline constexpr const char* kErrNotSupported = "drovik: operation not supported";

// HKDF-Expand (RFC 5869 section 2.3) of the master key, empty info, cut into the two
// directions' keys.
struct KeySchedule {
  std::array<std::uint8_t, 32> c2sKey, s2cKey, c2sMacKey, s2cMacKey;
  std::array<std::uint8_t, 16> c2sIv, s2cIv;  // 8-byte prefix, then the 64-bit counter 1
  ~KeySchedule();
};
KeySchedule keySchedule(base::ByteSpan masterKey);

// Padding bytes of the padding-only packets that end a burst of burstLen bytes, for a target
// length t of its last segment (21 <= t <= 1448): one packet, or two when the gap exceeds a
// segment.
std::vector<std::size_t> paddingPlan(std::size_t burstLen, int target);

// Where received tickets go (the client factory's ticket store).
class TicketSink {
 public:
  virtual ~TicketSink() = default;
  virtual void storeTicket(const std::string& addr, base::ByteSpan payload) = 0;
};

// One connection's packet layer, whatever carries its bytes: the threaded DkConn and the
// connection on the loops seal, pad and decode through it, so the two cannot differ.
class PacketCodec {
 public:
  // remote: the address text received tickets are stored under; compactAt: how far decoding
  // may run into the receive buffer before its unread tail is moved to the front.
  PacketCodec(bool isServer, std::shared_ptr<common::probdist::WeightedDist> lenDist, TicketSink* tickets,
              std::string remote, std::size_t compactAt);

  // Sets both directions from the 32-byte master key; before anything is sealed or decoded.
  void initCrypto(base::ByteSpan masterKey);

  // Appends the burst one write of data as packets of type sends: packets of at most 1427
  // bytes of data, then padding to a length drawn from the distribution.
  void appendBurst(base::Bytes& burst, PacketType type, base::ByteSpan data);

  // Raw bytes read and not yet decoded; reads append here.
  base::Bytes& receiveBuffer() { return rxRaw_; }
  // Decodes every complete packet in the receive buffer; a failure sticks.
  void decode();
  // A read error, kept for the reader once the payload before it has been taken.
  void readFailed(base::Error e) {
    if (!rxErr_) rxErr_ = std::move(e);
  }
  const std::optional<base::Error>& error() const { return rxErr_; }
  bool hasPayload() const { return rxDecodedOff_ < rxDecoded_.size(); }
  // Copies decoded payload into buf.
  std::size_t takePayload(base::MutByteSpan buf);
  // Hands back the receive buffers' memory when nothing waits in them.
  void trim();

 private:
  struct CryptoState {
    std::unique_ptr<platform::crypto::AesCtr> s;
    std::optional<platform::crypto::HmacSha256> mac;  // keyed, never fed; copied per packet
  };

  void makePacket(base::Bytes& burst, PacketType type, base::ByteSpan data, std::size_t padLen);
  base::Status decodePackets();

  const bool isServer_;
  std::shared_ptr<common::probdist::WeightedDist> lenDist_;
  TicketSink* const tickets_;
  const std::string remote_;
  const std::size_t compactAt_;
  CryptoState tx_, rx_;

  // Receive side, touched only by the reading task.
  base::Bytes rxRaw_;
  std::size_t rxRawOff_ = 0;
  base::Bytes rxDecoded_;
  std::size_t rxDecodedOff_ = 0;
  std::optional<std::array<std::uint8_t, kTagLength>> rxTag_;
  std::optional<std::array<std::uint8_t, kHeaderLength>> rxHdr_;
  std::size_t rxTotalLen_ = 0, rxPayloadLen_ = 0;
  std::optional<base::Error> rxErr_;  // sticky: the stream is out of step after a failure
  std::optional<platform::crypto::HmacSha256> rxMac_;
};

class DkConn final : public platform::net::ConnWrapper {
 public:
  // readChunk: the most one network read takes in; the client keeps to one segment.
  DkConn(platform::net::ConnPtr inner, bool isServer,
         std::shared_ptr<common::probdist::WeightedDist> lenDist,
         std::shared_ptr<TicketSink> ticketStore, std::size_t readChunk = kMaxSegmentLength);

  // Sets both directions from the 32-byte master key; before any read or write.
  void initCrypto(base::ByteSpan masterKey) { codec_.initCrypto(masterKey); }

  base::Result<std::size_t> read(base::MutByteSpan buf) override;
  // One burst, one write to the network.
  base::Status write(base::ByteSpan buf) override;
  base::Status setReadDeadline(base::Deadline) override;
  base::Status setWriteDeadline(base::Deadline) override;
  base::Status setDeadline(base::Deadline) override;

  // The burst a write of data as packets of type would send.
  base::Bytes makeBurst(PacketType type, base::ByteSpan data);

  // Raw bytes read from the network and not yet decoded; the handshake leaves what followed
  // its message here.
  base::Bytes& receiveBuffer() { return codec_.receiveBuffer(); }

 private:
  std::shared_ptr<TicketSink> ticketStore_;
  PacketCodec codec_;
  base::Bytes rxChunk_;
  base::Bytes txBurst_;  // reused by the writing task
};

}  // namespace zarn4::transports::drovik
