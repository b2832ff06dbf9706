#pragma once
// zarn3: an unauthenticated obfuscation. Each end sends an ephemeral UniformDH key and random
// padding; the shared secret gives one AES-128-CTR stream per direction, and a 32-byte magic
// after more padding marks where each direction's ciphertext starts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "platform/crypto/crypto.hpp"
#include "zarn4/common/uniformdh/uniformdh.hpp"
#include "zarn4/transports/base/base.hpp"

namespace zarn4::transports::zarn3 {

inline constexpr const char* kTransportName = "zarn3";
inline constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMagicLength = 32;
inline constexpr int kMaxPadding = 4097;
// The largest handshake padding plus the largest magic padding.
inline constexpr std::size_t kMaxPreMagicPadding = 2 * kMaxPadding;
inline constexpr std::size_t kMaxMagicSearch = kMaxPreMagicPadding + kMagicLength;

TransportPtr newTransport();

using Magic = std::array<std::uint8_t, kMagicLength>;

// The handshake's steps, for the threaded and the loop connections alike.
struct Keys {
  platform::crypto::Digest32 txSecret, rxSecret;
  Magic txMagic, rxMagic;
  void wipe();
};
// This end's public key, then random padding.
base::Result<base::Bytes> hello(const common::uniformdh::PrivateKey& key);
// Both directions' keys and magics from the peer's public key.
base::Result<Keys> keysFor(const common::uniformdh::PrivateKey& key, base::ByteSpan peerWire,
                           bool isInitiator);
// Random padding, then the magic: what the first write sends ahead of its ciphertext.
base::Result<base::Bytes> magicBurst(const Magic& magic);
// A direction's stream: bytes 0-15 of its secret are the AES-128 key, 16-31 the initial counter block.
std::unique_ptr<platform::crypto::AesCtr> streamOf(const platform::crypto::Digest32& secret);

// Finds the peer's magic in what it sends after its public key.
class MagicSearch {
 public:
  // The most one read hands the search.
  static constexpr std::size_t kReadSize = kMaxMagicSearch;
  explicit MagicSearch(const Magic& magic) : magic_(magic) {}
  // Takes the next bytes read: true once the magic is found, an error once it cannot be.
  base::Result<bool> feed(base::ByteSpan in);
  // Once found: the last bytes read, of which ciphertext starts at start().
  base::Bytes takeBytes() { return std::move(buf_); }
  std::size_t start() const { return start_; }

 private:
  Magic magic_;
  base::Bytes buf_;
  std::size_t dropped_ = 0;  // bytes read before buf_'s first
  std::size_t start_ = 0;
};

class Zarn3Conn final : public platform::net::ConnWrapper {
 public:
  // Runs the handshake on inner under a deadline of now + timeout; the caller closes inner
  // when it fails.
  static base::Result<std::shared_ptr<Zarn3Conn>> newConn(
      platform::net::ConnPtr inner, bool isInitiator, base::Duration timeout = kHandshakeTimeout);

  base::Result<std::size_t> read(base::MutByteSpan buf) override;
  base::Status write(base::ByteSpan buf) override;

  // Public for construction through make_shared only.
  Zarn3Conn(platform::net::ConnPtr inner, const Keys& keys);

 private:
  base::Status findPeerMagic();

  // Receive side, touched only by the reading task.
  std::optional<Magic> rxMagic_;
  std::optional<base::Bytes> rxBuf_;
  std::size_t rxOff_ = 0;
  std::unique_ptr<platform::crypto::AesCtr> rx_;
  // Send side, touched only by the writing task.
  std::optional<Magic> txMagic_;
  std::unique_ptr<platform::crypto::AesCtr> tx_;
  base::Bytes txScratch_;
  // The keystream ran ahead of a write that failed, so nothing more may go out: the peer
  // would decrypt it into garbage.
  std::optional<base::Error> writeErr_;
};

// The same connection on the executor's loops, over an async connection of the caller's loop,
// under a deadline of now + timeout; the key computations run on the executor's workers. The
// bridge's side leaves a failed connection to its caller, as WrapConn does; the client's side
// closes it.
platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> serverHandshakeAsync(
    platform::exec::AsyncConnPtr conn, base::Duration timeout = kHandshakeTimeout);
platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> clientHandshakeAsync(
    platform::exec::AsyncConnPtr conn, base::Duration timeout = kHandshakeTimeout);

}  // namespace zarn4::transports::zarn3
