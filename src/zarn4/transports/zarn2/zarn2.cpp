#include "zarn4/transports/zarn2/zarn2.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/transports/base/ctr_async_conn.hpp"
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
  static platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> wrapServerAsync(
      platform::exec::AsyncConnPtr conn) {
    return serverHandshakeAsync(std::move(conn));
  }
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

base::Result<base::Bytes> Handshake::hello() {
  TRY(csrand::bytes(seed_));
  tx_ = streamOf(mac(base::asBytes(isInitiator_ ? kInitiatorPadLabel : kResponderPadLabel), seed_));

  // The seed goes in the clear, the header and padding under the handshake stream; one write
  // carries both.
  auto padLen = static_cast<std::uint32_t>(csrand::intRange(0, static_cast<int>(kMaxPadding)));
  base::Bytes hello(kSeedLength + kHeaderLength + padLen);
  std::memcpy(hello.data(), seed_, kSeedLength);
  base::putU32be(hello.data() + kSeedLength, kMagicValue);
  base::putU32be(hello.data() + kSeedLength + 4, padLen);
  if (padLen > 0) TRY(csrand::bytes(base::MutByteSpan(hello).subspan(kSeedLength + kHeaderLength)));
  auto header = base::MutByteSpan(hello).subspan(kSeedLength);
  tx_->apply(header, header);
  return hello;
}

base::Result<std::uint32_t> Handshake::peerHello(base::ByteSpan seedAndHeader) {
  auto peerSeed = seedAndHeader.first(kSeedLength);
  auto peerLabel = base::asBytes(isInitiator_ ? kResponderPadLabel : kInitiatorPadLabel);
  std::uint8_t hdr[kHeaderLength];
  streamOf(mac(peerLabel, peerSeed))->apply(seedAndHeader.subspan(kSeedLength, kHeaderLength), hdr);
  std::uint32_t magic = base::getU32be(hdr);
  if (magic != kMagicValue) return base::fail(fmt::format("invalid magic value: {:x}", magic));
  std::uint32_t peerPad = base::getU32be(hdr + 4);
  if (peerPad > kMaxPadding) return base::fail(fmt::format("padlen too long: {}", peerPad));

  // The data streams replace the handshake streams.
  std::uint8_t seeds[2 * kSeedLength];
  std::memcpy(seeds, isInitiator_ ? seed_ : peerSeed.data(), kSeedLength);
  std::memcpy(seeds + kSeedLength, isInitiator_ ? peerSeed.data() : seed_, kSeedLength);
  auto initStream = streamOf(mac(base::asBytes(kInitiatorDataLabel), seeds));
  auto respStream = streamOf(mac(base::asBytes(kResponderDataLabel), seeds));
  tx_ = std::move(isInitiator_ ? initStream : respStream);
  rx_ = std::move(isInitiator_ ? respStream : initStream);
  return peerPad;
}

base::Status Zarn2Conn::handshake() {
  Handshake hs(isInitiator_);
  TRY(inner_->write(TRY(hs.hello())));
  std::uint8_t peer[kSeedLength + kHeaderLength];
  TRY(platform::net::readFull(*inner_, peer));
  base::Bytes skip(TRY(hs.peerHello(peer)));
  TRY(platform::net::readFull(*inner_, skip));
  tx_ = hs.takeTx();
  rx_ = hs.takeRx();
  return {};
}

base::Result<std::size_t> Zarn2Conn::read(base::MutByteSpan buf) {
  std::size_t n = TRY(inner_->read(buf));
  rx_->apply(buf.first(n), buf.first(n));
  return n;
}

base::Status Zarn2Conn::write(base::ByteSpan buf) {
  if (writeErr_) return base::fail(*writeErr_);
  while (!buf.empty()) {
    std::size_t n = std::min(buf.size(), kCtrWriteChunk);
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
