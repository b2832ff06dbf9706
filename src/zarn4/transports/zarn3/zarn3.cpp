#include "zarn4/transports/zarn3/zarn3.hpp"

#include <algorithm>

#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/transports/base/ctr_async_conn.hpp"
#include "zarn4/transports/base/handshake_transport.hpp"
#include "zarn4/transports/zarn3/labels.hpp"

namespace zarn4::transports::zarn3 {

namespace crypto = platform::crypto;
namespace csrand = common::csrand;
namespace uniformdh = common::uniformdh;
using platform::net::ConnPtr;

namespace {

// The shared secret is the HMAC key and the label the message, so one secret yields separate
// 32-byte values for each purpose and direction.
crypto::Digest32 labelled(const uniformdh::Block& secret, std::string_view label) {
  return crypto::hmacSha256(secret, base::asBytes(label));
}

base::Result<Keys> handshake(platform::net::Conn& conn, bool isInitiator) {
  auto key = TRY(uniformdh::GenerateKey(csrand::bytes));
  TRY(conn.write(TRY(hello(key))));
  // The peer's padding stays on the connection; the magic search skips it.
  uniformdh::Block peerWire;
  TRY(platform::net::readFull(conn, peerWire));
  return keysFor(key, peerWire, isInitiator);
}

// Both sides are the handshake alone.
struct Method {
  static constexpr const char* kName = kTransportName;
  static base::Result<ConnPtr> wrap(ConnPtr conn, bool isInitiator) {
    return ConnPtr(TRY(Zarn3Conn::newConn(std::move(conn), isInitiator)));
  }
  static platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> wrapServerAsync(
      platform::exec::AsyncConnPtr conn) {
    return serverHandshakeAsync(std::move(conn));
  }
  static base::Status checkArgs(const pt::Args&) { return {}; }
};

}  // namespace

TransportPtr newTransport() { return std::make_shared<HandshakeTransport<Method>>(); }

void Keys::wipe() {
  crypto::wipe(rxSecret);
  crypto::wipe(txSecret);
}

base::Result<base::Bytes> hello(const uniformdh::PrivateKey& key) {
  int padLen = csrand::intRange(0, kMaxPadding);
  base::Bytes out(uniformdh::Size + static_cast<std::size_t>(padLen));
  std::copy(key.wire().begin(), key.wire().end(), out.begin());
  TRY(csrand::bytes(base::MutByteSpan(out).subspan(uniformdh::Size)));
  return out;
}

base::Result<Keys> keysFor(const uniformdh::PrivateKey& key, base::ByteSpan peerWire, bool isInitiator) {
  uniformdh::PublicKey peer;
  TRY(peer.SetBytes(peerWire));
  auto secret = TRY(uniformdh::Handshake(key, peer));

  auto initSecret = labelled(secret, kInitiatorDataLabel);
  auto respSecret = labelled(secret, kResponderDataLabel);
  auto initMagic = labelled(secret, kInitiatorMagicLabel);
  auto respMagic = labelled(secret, kResponderMagicLabel);
  crypto::wipe(secret);
  if (isInitiator) return Keys{initSecret, respSecret, initMagic, respMagic};
  return Keys{respSecret, initSecret, respMagic, initMagic};
}

base::Result<base::Bytes> magicBurst(const Magic& magic) {
  int padLen = csrand::intRange(0, kMaxPadding);
  base::Bytes out(static_cast<std::size_t>(padLen) + kMagicLength);
  TRY(csrand::bytes(base::MutByteSpan(out).first(static_cast<std::size_t>(padLen))));
  std::copy(magic.begin(), magic.end(), out.begin() + padLen);
  return out;
}

std::unique_ptr<crypto::AesCtr> streamOf(const crypto::Digest32& secret) {
  return std::make_unique<crypto::AesCtr>(base::ByteSpan(secret).first(16), base::ByteSpan(secret).subspan(16));
}

base::Result<bool> MagicSearch::feed(base::ByteSpan in) {
  // Only the tail of earlier reads that could start a magic is kept, so that a magic split
  // across reads is found while the padding before it is not held.
  buf_.insert(buf_.end(), in.begin(), in.end());
  auto it = std::search(buf_.begin(), buf_.end(), magic_.begin(), magic_.end());
  if (it != buf_.end()) {
    auto at = static_cast<std::size_t>(it - buf_.begin());
    if (dropped_ + at > kMaxPreMagicPadding) return base::fail("peer sent too much pre-magic-padding");
    start_ = at + kMagicLength;
    return true;
  }
  if (dropped_ + buf_.size() >= kMaxMagicSearch) return base::fail("failed to find peer magic value");
  if (buf_.size() >= kMagicLength) {
    const std::size_t drop = buf_.size() - (kMagicLength - 1);
    // A copy rather than an erase, which would keep the whole read's capacity.
    buf_ = base::Bytes(buf_.begin() + static_cast<std::ptrdiff_t>(drop), buf_.end());
    dropped_ += drop;
  }
  return false;
}

Zarn3Conn::Zarn3Conn(ConnPtr inner, const Keys& keys)
    : ConnWrapper(std::move(inner)),
      rxMagic_(keys.rxMagic),
      rxBuf_(base::Bytes()),
      rx_(streamOf(keys.rxSecret)),
      txMagic_(keys.txMagic),
      tx_(streamOf(keys.txSecret)) {}

base::Result<std::shared_ptr<Zarn3Conn>> Zarn3Conn::newConn(ConnPtr inner, bool isInitiator,
                                                             base::Duration timeout) {
  TRY(inner->setDeadline(base::deadlineIn(timeout)));
  auto keys = TRY(handshake(*inner, isInitiator));
  TRY(inner->setDeadline(base::kNoDeadline));
  auto conn = std::make_shared<Zarn3Conn>(std::move(inner), keys);
  keys.wipe();
  return conn;
}

base::Status Zarn3Conn::findPeerMagic() {
  MagicSearch search(*rxMagic_);
  base::Bytes scratch(MagicSearch::kReadSize);
  for (;;) {
    std::size_t n = TRY(inner_->read(scratch));
    if (TRY(search.feed(base::ByteSpan(scratch).first(n)))) break;
  }
  rxOff_ = search.start();
  rxBuf_ = search.takeBytes();
  return {};
}

base::Result<std::size_t> Zarn3Conn::read(base::MutByteSpan buf) {
  if (rxMagic_) {
    if (auto st = findPeerMagic(); !st) {
      (void)inner_->close();
      return base::fail(st.error());
    }
    rxMagic_.reset();
  }
  if (rxBuf_ && rxOff_ == rxBuf_->size()) rxBuf_.reset();

  std::size_t n;
  if (rxBuf_) {
    n = std::min(buf.size(), rxBuf_->size() - rxOff_);
    std::copy_n(rxBuf_->begin() + static_cast<std::ptrdiff_t>(rxOff_), n, buf.begin());
    rxOff_ += n;
  } else {
    n = TRY(inner_->read(buf));
  }
  rx_->apply(buf.first(n), buf.first(n));
  return n;
}

base::Status Zarn3Conn::write(base::ByteSpan buf) {
  if (writeErr_) return base::fail(*writeErr_);
  if (txMagic_) {
    auto burst = magicBurst(*txMagic_);
    if (auto st = burst ? inner_->write(*burst) : base::Status(base::fail(burst.error())); !st) {
      (void)inner_->close();
      return st;
    }
    txMagic_.reset();
  }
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

}  // namespace zarn4::transports::zarn3
