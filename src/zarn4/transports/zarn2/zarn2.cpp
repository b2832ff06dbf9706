/*
 * Wraps a connection so that its bytes pass through AES-128-CTR streams derived from two exchanged
 * seeds. newConn runs the handshake, which first sets tx_ and rx_ to short-lived streams for
 * header and padding, then replaces both with the data streams that read and write use. Nothing
 * marks positions on the wire, so each data byte must pass through its stream exactly once and in
 * order, or the two ends fall out of step.
 */
#include "zarn4/transports/zarn2/zarn2.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/transports/base/handshake_transport.hpp"
#include "zarn4/transports/zarn2/labels.hpp"

namespace zarn4::transports::zarn2 {

namespace crypto = platform::crypto;
namespace csrand = common::csrand;
using platform::net::ConnPtr;

namespace {

// Bytes 0-15 of the digest are the AES-128 key, bytes 16-31 the initial counter block.
std::unique_ptr<crypto::AesCtr> streamOf(const crypto::Digest32& d) {
  return std::make_unique<crypto::AesCtr>(base::ByteSpan(d).first(16), base::ByteSpan(d).subspan(16));
}

// Both sides are the handshake alone.
struct Method {
  static constexpr const char* kName = kTransportName;
  static base::Result<ConnPtr> wrap(ConnPtr conn, bool isInitiator) {
    return ConnPtr(TRY(Zarn2Conn::newConn(std::move(conn), isInitiator)));
  }
  // The qualified name matters: a bare checkArgs would find this member and call itself.
  static base::Status checkArgs(const pt::Args& args) { return zarn2::checkArgs(args); }
};

}  // namespace

TransportPtr newTransport() { return std::make_shared<HandshakeTransport<Method>>(); }

// An absent or empty shared-secret passes, and other keys are not looked at.
base::Status checkArgs(const pt::Args& args) {
  auto it = args.items().find("shared-secret");
  if (it != args.items().end() && !it->second.empty()) {
    return base::fail("unsupported argument 'shared-secret'");
  }
  return {};
}

// Callers pass a label as s and seed material as x, so one seed gives unrelated streams under
// different labels. The padding streams hash 29 + 16 + 29 = 74 bytes, the data streams 25 + 32 +
// 25 = 82.
crypto::Digest32 mac(base::ByteSpan s, base::ByteSpan x) {
  return crypto::Sha256().update(s).update(x).update(s).final();
}

Zarn2Conn::Zarn2Conn(ConnPtr inner, bool isInitiator)
    : ConnWrapper(std::move(inner)), isInitiator_(isInitiator) {}

base::Result<std::shared_ptr<Zarn2Conn>> Zarn2Conn::newConn(ConnPtr inner, bool isInitiator,
                                                             base::Duration timeout) {
  // inner is copied here, not moved, because the deadline calls below still need it.
  auto conn = std::make_shared<Zarn2Conn>(inner, isInitiator);
  TRY(inner->setDeadline(base::deadlineIn(timeout)));
  TRY(conn->handshake());
  // Lifted so that the handshake's limit cannot cut off later reads and writes; after a failed
  // handshake it stays set.
  TRY(inner->setDeadline(base::kNoDeadline));
  return conn;
}

base::Status Zarn2Conn::handshake() {
  auto ownLabel = base::asBytes(isInitiator_ ? kInitiatorPadLabel : kResponderPadLabel);
  auto peerLabel = base::asBytes(isInitiator_ ? kResponderPadLabel : kInitiatorPadLabel);

  std::uint8_t seed[kSeedLength];
  TRY(csrand::bytes(seed));
  tx_ = streamOf(mac(ownLabel, seed));

  // The seed goes in the clear, the header and padding under the handshake stream; one write
  // carries both.
  auto padLen = static_cast<std::uint32_t>(csrand::intRange(0, static_cast<int>(kMaxPadding)));
  // With padLen 100 this is 124 bytes: seed at 0-15, magic at 16-19, length at 20-23, padding from
  // 24 on.
  base::Bytes hello(kSeedLength + 8 + padLen);
  std::memcpy(hello.data(), seed, kSeedLength);
  base::putU32be(hello.data() + kSeedLength, kMagicValue);
  base::putU32be(hello.data() + kSeedLength + 4, padLen);
  if (padLen > 0) TRY(csrand::bytes(base::MutByteSpan(hello).subspan(kSeedLength + 8)));
  auto header = base::MutByteSpan(hello).subspan(kSeedLength);
  tx_->apply(header, header);
  // Both ends write before they read, so neither waits for the other to begin.
  TRY(inner_->write(hello));

  std::uint8_t peerSeed[kSeedLength];
  TRY(platform::net::readFull(*inner_, peerSeed));
  rx_ = streamOf(mac(peerLabel, peerSeed));

  std::uint8_t hdr[8];
  TRY(platform::net::readFull(*inner_, hdr));
  rx_->apply(hdr, hdr);
  std::uint32_t magic = base::getU32be(hdr);
  // Two ends with the same role would use mismatched labels, so the header would decrypt to noise
  // and stop here.
  if (magic != kMagicValue) return base::fail(fmt::format("invalid magic value: {:x}", magic));
  std::uint32_t peerPad = base::getU32be(hdr + 4);
  // Checked before the allocation and the read, so the peer's number cannot make either exceed
  // 8192 bytes.
  if (peerPad > kMaxPadding) return base::fail(fmt::format("padlen too long: {}", peerPad));

  // The padding is only skipped: the data streams replace the handshake streams below.
  base::Bytes skip(peerPad);
  // Exactly peerPad bytes must be consumed, as the peer's data follows with no marker.
  TRY(platform::net::readFull(*inner_, skip));

  std::uint8_t seeds[2 * kSeedLength];
  // The initiator's seed comes first on both ends, whoever sent it, so both hash the same 32
  // bytes.
  std::memcpy(seeds, isInitiator_ ? seed : peerSeed, kSeedLength);
  std::memcpy(seeds + kSeedLength, isInitiator_ ? peerSeed : seed, kSeedLength);
  auto initStream = streamOf(mac(base::asBytes(kInitiatorDataLabel), seeds));
  auto respStream = streamOf(mac(base::asBytes(kResponderDataLabel), seeds));
  // The choice is mirrored between the ends: what one sends with is what the other receives with.
  tx_ = std::move(isInitiator_ ? initStream : respStream);
  rx_ = std::move(isInitiator_ ? respStream : initStream);
  return {};
}

base::Result<std::size_t> Zarn2Conn::read(base::MutByteSpan buf) {
  std::size_t n = TRY(inner_->read(buf));
  rx_->apply(buf.first(n), buf.first(n));
  return n;
}

base::Status Zarn2Conn::write(base::ByteSpan buf) {
  if (writeErr_) return base::fail(*writeErr_);
  // Bounded chunks keep a large write from doubling its memory.
  constexpr std::size_t kChunk = 64 * 1024;
  // A write of 150000 bytes goes out as 65536, 65536 and 18928; an empty one sends nothing and
  // succeeds.
  while (!buf.empty()) {
    std::size_t n = std::min(buf.size(), kChunk);
    txScratch_.resize(n);
    tx_->apply(buf.first(n), txScratch_);
    if (auto st = inner_->write(txScratch_); !st) {
      writeErr_ = st.error();
      return st;
    }
    buf = buf.subspan(n);
  }
  return {};
}

}  // namespace zarn4::transports::zarn2
