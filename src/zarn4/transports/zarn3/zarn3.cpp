/*
 * Wraps a connection in AES-128-CTR streams keyed by a UniformDH exchange. The padding lengths are
 * never sent, so each direction's ciphertext is preceded by a magic value that only the two ends
 * can compute. newConn does just the key exchange; the first write sends the local magic, and the
 * first read searches for the peer's. After that, read and write only run bytes through rx_ and
 * tx_, in stream order.
 */
#include "zarn4/transports/zarn3/zarn3.hpp"

#include <algorithm>

#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/common/uniformdh/uniformdh.hpp"
#include "zarn4/transports/base/handshake_transport.hpp"
#include "zarn4/transports/zarn3/labels.hpp"

namespace zarn4::transports::zarn3 {

namespace crypto = platform::crypto;
namespace csrand = common::csrand;
namespace uniformdh = common::uniformdh;
using platform::net::ConnPtr;

// Already sorted by role: tx is what this end sends with, rx what it expects from the peer.
struct Zarn3Conn::Keys {
  crypto::Digest32 txSecret, rxSecret;
  Magic txMagic, rxMagic;
};

namespace {

// Bytes 0-15 are the AES-128 key, bytes 16-31 the initial counter block.
base::ByteSpan streamKey(const crypto::Digest32& d) { return base::ByteSpan(d).first(16); }
base::ByteSpan streamIv(const crypto::Digest32& d) { return base::ByteSpan(d).subspan(16); }

// The shared secret is the HMAC key and the label the message, so one secret yields separate
// 32-byte values for each purpose and direction.
crypto::Digest32 labelled(const uniformdh::Block& secret, std::string_view label) {
  return crypto::hmacSha256(secret, base::asBytes(label));
}

base::Result<Zarn3Conn::Keys> handshake(platform::net::Conn& conn, bool isInitiator) {
  auto key = TRY(uniformdh::GenerateKey(csrand::bytes));

  int padLen = csrand::intRange(0, kMaxPadding);
  base::Bytes hello(uniformdh::Size + static_cast<std::size_t>(padLen));
  std::copy(key.wire().begin(), key.wire().end(), hello.begin());
  TRY(csrand::bytes(base::MutByteSpan(hello).subspan(uniformdh::Size)));
  // Both ends send before they read, so neither waits for the other to begin.
  TRY(conn.write(hello));

  // The peer's padding stays on the connection; the magic search skips it.
  uniformdh::Block peerWire;
  // Reads exactly the key's size, so whatever follows it is left for findPeerMagic.
  TRY(platform::net::readFull(conn, peerWire));
  uniformdh::PublicKey peer;
  TRY(peer.SetBytes(peerWire));
  auto secret = TRY(uniformdh::Handshake(key, peer));

  auto initSecret = labelled(secret, kInitiatorDataLabel);
  auto respSecret = labelled(secret, kResponderDataLabel);
  auto initMagic = labelled(secret, kInitiatorMagicLabel);
  auto respMagic = labelled(secret, kResponderMagicLabel);
  crypto::wipe(secret);
  // The responder gets the same four values with tx and rx swapped, so one end's tx matches the
  // other's rx.
  if (isInitiator) return Zarn3Conn::Keys{initSecret, respSecret, initMagic, respMagic};
  return Zarn3Conn::Keys{respSecret, initSecret, respMagic, initMagic};
}

// Both sides are the handshake alone.
struct Method {
  static constexpr const char* kName = kTransportName;
  static base::Result<ConnPtr> wrap(ConnPtr conn, bool isInitiator) {
    return ConnPtr(TRY(Zarn3Conn::newConn(std::move(conn), isInitiator)));
  }
  static base::Status checkArgs(const pt::Args&) { return {}; }
};

}  // namespace

TransportPtr newTransport() { return std::make_shared<HandshakeTransport<Method>>(); }

Zarn3Conn::Zarn3Conn(ConnPtr inner, bool isInitiator, const Keys& keys)
    : ConnWrapper(std::move(inner)),
      isInitiator_(isInitiator),
      rxMagic_(keys.rxMagic),
      rxBuf_(base::Bytes()),
      rx_(streamKey(keys.rxSecret), streamIv(keys.rxSecret)),
      txMagic_(keys.txMagic),
      tx_(streamKey(keys.txSecret), streamIv(keys.txSecret)) {}

base::Result<std::shared_ptr<Zarn3Conn>> Zarn3Conn::newConn(ConnPtr inner, bool isInitiator,
                                                             base::Duration timeout) {
  // This limit covers the key exchange only; the magic search runs in the first read, after the
  // deadline has been lifted.
  TRY(inner->setDeadline(base::deadlineIn(timeout)));
  auto keys = TRY(handshake(*inner, isInitiator));
  TRY(inner->setDeadline(base::kNoDeadline));
  // inner is moved only here, after its last use in this function.
  auto conn = std::make_shared<Zarn3Conn>(std::move(inner), isInitiator, keys);
  crypto::wipe(keys.rxSecret);
  crypto::wipe(keys.txSecret);
  return conn;
}

// Collects bytes in rxBuf_ until the magic turns up, then leaves rxOff_ at the first ciphertext
// byte behind it. Bytes read past the magic stay in the buffer for read.
base::Status Zarn3Conn::findPeerMagic() {
  const Magic& magic = *rxMagic_;
  base::Bytes& buf = *rxBuf_;
  base::Bytes scratch(kMaxMagicSearch);
  for (;;) {
    std::size_t n = TRY(inner_->read(scratch));
    buf.insert(buf.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
    // Starting a little before the new bytes finds a magic split across reads.
    auto from = buf.size() - n >= kMagicLength ? buf.size() - n - (kMagicLength - 1) : 0;
    // With 100 bytes held and 50 new ones, the search starts at 150 - 50 - 31 = 69. A magic
    // starting at 68 would have ended at 99, inside what was already searched.
    auto it = std::search(buf.begin() + static_cast<std::ptrdiff_t>(from), buf.end(),
                          magic.begin(), magic.end());
    if (it != buf.end()) {
      auto at = static_cast<std::size_t>(it - buf.begin());
      // One read can bring in more than the limit allows, so a match may lie too far in: 8194 is
      // the last accepted position.
      if (at > kMaxPreMagicPadding) return base::fail("peer sent too much pre-magic-padding");
      rxOff_ = at + kMagicLength;
      return {};
    }
    // A magic at 8194 ends at 8226, the search limit, so with that many bytes and no match no
    // acceptable one can follow.
    if (buf.size() >= kMaxMagicSearch) return base::fail("failed to find peer magic value");
  }
}

base::Result<std::size_t> Zarn3Conn::read(base::MutByteSpan buf) {
  if (rxMagic_) {
    if (auto st = findPeerMagic(); !st) {
      (void)inner_->close();
      return base::fail(st.error());
    }
    rxMagic_.reset();
  }
  // Also drops a buffer that ended exactly at the magic, so that this read goes to the connection
  // instead of returning 0 bytes.
  if (rxBuf_ && rxOff_ == rxBuf_->size()) rxBuf_.reset();

  std::size_t n;
  if (rxBuf_) {
    // Leftovers are returned on their own, without topping up from the connection, so the caller
    // need not wait for more.
    n = std::min(buf.size(), rxBuf_->size() - rxOff_);
    std::copy_n(rxBuf_->begin() + static_cast<std::ptrdiff_t>(rxOff_), n, buf.begin());
    rxOff_ += n;
  } else {
    n = TRY(inner_->read(buf));
  }
  // The leftovers are still ciphertext, so both sources are decrypted here, once and in arrival
  // order.
  rx_.apply(buf.first(n), buf.first(n));
  return n;
}

// The magic goes out in the clear and does not advance tx_, so the first data byte uses the start
// of the keystream.
base::Status Zarn3Conn::sendMagic() {
  int padLen = csrand::intRange(0, kMaxPadding);
  base::Bytes out(static_cast<std::size_t>(padLen) + kMagicLength);
  TRY(csrand::bytes(base::MutByteSpan(out).first(static_cast<std::size_t>(padLen))));
  std::copy(txMagic_->begin(), txMagic_->end(), out.begin() + padLen);
  return inner_->write(out);
}

base::Status Zarn3Conn::write(base::ByteSpan buf) {
  if (writeErr_) return base::fail(*writeErr_);
  // Even an empty first write sends the magic. Until this end writes, the peer's first read keeps
  // searching.
  if (txMagic_) {
    if (auto st = sendMagic(); !st) {
      (void)inner_->close();
      return st;
    }
    // Cleared only after the magic was written, so it precedes the data once and is not repeated.
    txMagic_.reset();
  }
  // Encrypt in bounded chunks so that a large write does not double its memory.
  constexpr std::size_t kChunk = 64 * 1024;
  while (!buf.empty()) {
    std::size_t n = std::min(buf.size(), kChunk);
    txScratch_.resize(n);
    tx_.apply(buf.first(n), txScratch_);
    if (auto st = inner_->write(txScratch_); !st) {
      // Kept because tx_ has already moved past this chunk; later writes return the same error.
      writeErr_ = st.error();
      return st;
    }
    buf = buf.subspan(n);
  }
  return {};
}

}  // namespace zarn4::transports::zarn3
