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

class Zarn3Conn final : public platform::net::ConnWrapper {
 public:
  using Magic = std::array<std::uint8_t, kMagicLength>;

  // Runs the handshake on inner under a deadline of now + timeout; the caller closes inner
  // when it fails.
  static base::Result<std::shared_ptr<Zarn3Conn>> newConn(
      platform::net::ConnPtr inner, bool isInitiator, base::Duration timeout = kHandshakeTimeout);

  base::Result<std::size_t> read(base::MutByteSpan buf) override;
  base::Status write(base::ByteSpan buf) override;

  // Public for construction through make_shared only.
  struct Keys;
  Zarn3Conn(platform::net::ConnPtr inner, bool isInitiator, const Keys& keys);

 private:
  base::Status findPeerMagic();
  base::Status sendMagic();

  const bool isInitiator_;
  // Receive side, touched only by the reading task.
  std::optional<Magic> rxMagic_;
  std::optional<base::Bytes> rxBuf_;
  std::size_t rxOff_ = 0;
  platform::crypto::AesCtr rx_;
  // Send side, touched only by the writing task.
  std::optional<Magic> txMagic_;
  platform::crypto::AesCtr tx_;
  base::Bytes txScratch_;
  // The keystream ran ahead of a write that failed, so nothing more may go out: the peer
  // would decrypt it into garbage.
  std::optional<base::Error> writeErr_;
};

}  // namespace zarn4::transports::zarn3
