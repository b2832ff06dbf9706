#include "zarn4/transports/drovik/packet.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "zarn4/common/drbg/drbg.hpp"

namespace zarn4::transports::drovik {

namespace crypto = platform::crypto;

KeySchedule::~KeySchedule() {
  crypto::wipe(c2sKey);
  crypto::wipe(s2cKey);
  crypto::wipe(c2sMacKey);
  crypto::wipe(s2cMacKey);
}

KeySchedule keySchedule(base::ByteSpan masterKey) {
  // HKDF-Expand with the master key as PRK and empty info: T(i) = HMAC(K, T(i-1) || i).
  std::uint8_t okm[144];
  crypto::Digest32 t{};
  // 144 bytes take five rounds of 32; the last one adds only 16.
  for (std::size_t i = 0, off = 0; off < sizeof okm; ++i) {
    crypto::HmacSha256 h(masterKey);
    if (i > 0) h.update(t);
    std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
    h.update(base::ByteSpan(&counter, 1));
    t = h.final();
    std::size_t n = std::min(t.size(), sizeof okm - off);
    std::memcpy(okm + off, t.data(), n);
    off += n;
  }
  KeySchedule ks;
  std::memcpy(ks.c2sKey.data(), okm, 32);
  std::memcpy(ks.c2sIv.data(), okm + 32, 8);
  std::memcpy(ks.s2cKey.data(), okm + 40, 32);
  std::memcpy(ks.s2cIv.data(), okm + 72, 8);
  std::memcpy(ks.c2sMacKey.data(), okm + 80, 32);
  std::memcpy(ks.s2cMacKey.data(), okm + 112, 32);
  // The derived 8 bytes fill the first half of each IV; the second half is a big-endian block
  // counter starting at 1, and both ends must agree on it.
  base::putU64be(ks.c2sIv.data() + 8, 1);
  base::putU64be(ks.s2cIv.data() + 8, 1);
  crypto::wipe(okm);
  crypto::wipe(t);
  return ks;
}

PacketCodec::PacketCodec(bool isServer, std::shared_ptr<common::probdist::WeightedDist> lenDist,
                         TicketSink* tickets, std::string remote, std::size_t compactAt)
    : isServer_(isServer),
      lenDist_(std::move(lenDist)),
      tickets_(tickets),
      remote_(std::move(remote)),
      compactAt_(compactAt) {}

void PacketCodec::initCrypto(base::ByteSpan masterKey) {
  KeySchedule ks = keySchedule(masterKey);
  auto set = [](CryptoState& st, const auto& key, const auto& iv, const auto& macKey) {
    st.s = std::make_unique<crypto::AesCtr>(key, iv);
    st.mac.emplace(macKey);
  };
  if (isServer_) {
    set(tx_, ks.s2cKey, ks.s2cIv, ks.s2cMacKey);
    set(rx_, ks.c2sKey, ks.c2sIv, ks.c2sMacKey);
  } else {
    set(tx_, ks.c2sKey, ks.c2sIv, ks.c2sMacKey);
    set(rx_, ks.s2cKey, ks.s2cIv, ks.s2cMacKey);
  }
}

void PacketCodec::makePacket(base::Bytes& burst, PacketType type, base::ByteSpan data,
                        std::size_t padLen) {
  if (data.size() + padLen > kMaxPacketPayload) {
    base::fatal(fmt::format("BUG: makePacket() len(data) + padLen > maxPayloadLength: {} + {} > {}",
                             data.size(), padLen, kMaxPacketPayload));
  }
  std::size_t at = burst.size();
  std::size_t bodyLen = kHeaderLength + data.size() + padLen;
  burst.resize(at + kTagLength + bodyLen);
  std::uint8_t* body = burst.data() + at + kTagLength;
  base::putU16be(body, static_cast<std::uint16_t>(data.size() + padLen));
  base::putU16be(body + 2, static_cast<std::uint16_t>(data.size()));
  body[4] = static_cast<std::uint8_t>(type);
  if (!data.empty()) std::memcpy(body + kHeaderLength, data.data(), data.size());
  std::memset(body + kHeaderLength + data.size(), 0, padLen);

  base::MutByteSpan run(body, bodyLen);
  tx_.s->apply(run, run);
  crypto::HmacSha256 mac = *tx_.mac;
  auto tag = mac.update(run).final();
  std::memcpy(burst.data() + at, tag.data(), kTagLength);
}

std::vector<std::size_t> paddingPlan(std::size_t burstLen, int target) {
  const int seg = static_cast<int>(kMaxSegmentLength);
  const int overhead = static_cast<int>(kPacketOverhead);
  int tail = static_cast<int>(burstLen % kMaxSegmentLength);
  // p is the distance from the tail to the target, running into the next segment if the tail is
  // already past it: a 1000-byte burst with target 300 gives 748, sent as 727 bytes of padding
  // plus 21 of overhead, and the burst ends at 1748 = 1448 + 300.
  int p = target >= tail ? target - tail : target - tail + seg;
  // Fewer than 21 bytes cannot hold even an empty packet, so a whole segment is added; a target
  // equal to the tail gives 1448, one packet with 1427 bytes of padding.
  if (p < overhead) p += seg;
  if (p <= seg) return {static_cast<std::size_t>(p - overhead)};
  // 700 bytes and p - 742 bytes on the wire: p - 21 in all.
  return {679, static_cast<std::size_t>(p - 742)};
}

void PacketCodec::appendBurst(base::Bytes& burst, PacketType type, base::ByteSpan data) {
  burst.reserve(burst.size() + data.size() + (data.size() / kMaxPacketPayload + 3) * kMaxSegmentLength);
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), kMaxPacketPayload);
    makePacket(burst, type, data.first(n), 0);
    data = data.subspan(n);
  }
  for (auto pad : paddingPlan(burst.size(), lenDist_->sample())) {
    makePacket(burst, PacketType::payload, {}, pad);
  }
}

base::Status PacketCodec::decodePackets() {
  auto avail = [&] { return rxRaw_.size() - rxRawOff_; };
  while (avail() > 0) {
    const std::uint8_t* p = rxRaw_.data() + rxRawOff_;
    if (!rxTag_) {
      if (avail() < kTagLength) break;
      rxTag_.emplace();
      std::memcpy(rxTag_->data(), p, kTagLength);
      rxRawOff_ += kTagLength;
      continue;
    }
    if (!rxHdr_) {
      if (avail() < kHeaderLength) break;
      rxMac_ = *rx_.mac;
      rxMac_->update(base::ByteSpan(p, kHeaderLength));
      rxHdr_.emplace();
      rx_.s->apply(base::ByteSpan(p, kHeaderLength), *rxHdr_);
      rxRawOff_ += kHeaderLength;
      rxTotalLen_ = base::getU16be(rxHdr_->data());
      rxPayloadLen_ = base::getU16be(rxHdr_->data() + 2);
      if (rxTotalLen_ < rxPayloadLen_ || rxTotalLen_ > kMaxPacketPayload) {
        return base::fail(base::Error::protocol(kErrInvalidPacket));
      }
      // Straight on: a packet without a body that ends the buffer is judged now, not when
      // more bytes come.
    }
    if (avail() < rxTotalLen_) break;
    base::MutByteSpan body(rxRaw_.data() + rxRawOff_, rxTotalLen_);
    rxMac_->update(body);
    rx_.s->apply(body, body);
    auto tag = rxMac_->final();
    if (!crypto::ctEqual(base::ByteSpan(tag).first(kTagLength), *rxTag_)) {
      return base::fail(base::Error::protocol(kErrInvalidPacket));
    }
    auto payload = body.first(rxPayloadLen_);
    switch (static_cast<PacketType>((*rxHdr_)[4])) {
      case PacketType::payload:
        rxDecoded_.insert(rxDecoded_.end(), payload.begin(), payload.end());
        break;
      case PacketType::newTicket:
        if (isServer_ || payload.size() != kTicketPacketPayload) {
          return base::fail(base::Error::protocol(kErrInvalidPacket));
        }
        if (tickets_) tickets_->storeTicket(remote_, payload);
        break;
      case PacketType::prngSeed: {
        if (isServer_ || payload.size() != kSeedPacketPayload) {
          return base::fail(base::Error::protocol(kErrInvalidPacket));
        }
        common::drbg::Seed seed;
        std::memcpy(seed.bytes.data(), payload.data(), seed.bytes.size());
        lenDist_->reset(seed);
        break;
      }
      default:
        return base::fail(base::Error::protocol(kErrInvalidPacket));
    }
    rxRawOff_ += rxTotalLen_;
    rxTag_.reset();
    rxHdr_.reset();
  }
  // Keep the unread tail at the front so the buffer stays small.
  if (rxRawOff_ > 0 && (rxRawOff_ == rxRaw_.size() || rxRawOff_ >= compactAt_)) {
    rxRaw_.erase(rxRaw_.begin(), rxRaw_.begin() + static_cast<std::ptrdiff_t>(rxRawOff_));
    rxRawOff_ = 0;
  }
  return {};
}

void PacketCodec::decode() {
  if (rxErr_) return;
  if (auto st = decodePackets(); !st) rxErr_ = st.error();
}

std::size_t PacketCodec::takePayload(base::MutByteSpan buf) {
  std::size_t n = std::min(rxDecoded_.size() - rxDecodedOff_, buf.size());
  std::memcpy(buf.data(), rxDecoded_.data() + rxDecodedOff_, n);
  rxDecodedOff_ += n;
  if (rxDecodedOff_ == rxDecoded_.size()) {
    rxDecoded_.clear();
    rxDecodedOff_ = 0;
  }
  return n;
}

void PacketCodec::trim() {
  if (rxDecoded_.empty()) base::Bytes().swap(rxDecoded_);
  if (rxRaw_.empty()) base::Bytes().swap(rxRaw_);
}

DkConn::DkConn(platform::net::ConnPtr inner, bool isServer,
               std::shared_ptr<common::probdist::WeightedDist> lenDist,
               std::shared_ptr<TicketSink> ticketStore, std::size_t readChunk)
    : ConnWrapper(std::move(inner)),
      ticketStore_(std::move(ticketStore)),
      codec_(isServer, std::move(lenDist), ticketStore_.get(), inner_->remoteAddr().text,
             4 * std::max<std::size_t>(readChunk, 1)),
      rxChunk_(std::max<std::size_t>(readChunk, 1)) {}

base::Bytes DkConn::makeBurst(PacketType type, base::ByteSpan data) {
  base::Bytes burst;
  codec_.appendBurst(burst, type, data);
  return burst;
}

base::Status DkConn::write(base::ByteSpan buf) {
  txBurst_.clear();
  codec_.appendBurst(txBurst_, PacketType::payload, buf);
  auto st = inner_->write(txBurst_);
  // A large write must not pin its burst for the life of the connection.
  if (txBurst_.capacity() > 4 * 65536) base::Bytes().swap(txBurst_);
  return st;
}

base::Result<std::size_t> DkConn::read(base::MutByteSpan buf) {
  // Whatever is already buffered (such as packets that came with the handshake reply) is
  // decoded before the network is asked for more, so that it cannot wait for the peer.
  if (!codec_.hasPayload()) codec_.decode();
  while (!codec_.hasPayload() && !codec_.error()) {
    auto n = inner_->read(rxChunk_);
    if (!n) {
      codec_.readFailed(n.error());
      break;
    }
    auto& raw = codec_.receiveBuffer();
    raw.insert(raw.end(), rxChunk_.begin(), rxChunk_.begin() + static_cast<std::ptrdiff_t>(*n));
    codec_.decode();
  }
  if (!codec_.hasPayload()) return base::fail(*codec_.error());
  return codec_.takePayload(buf);
}

// Deadlines have to be set on the inner connection, as newClientConn does for the handshake.
base::Status DkConn::setReadDeadline(base::Deadline) { return base::fail(kErrNotSupported); }
base::Status DkConn::setWriteDeadline(base::Deadline) { return base::fail(kErrNotSupported); }
base::Status DkConn::setDeadline(base::Deadline) { return base::fail(kErrNotSupported); }

}  // namespace zarn4::transports::drovik
