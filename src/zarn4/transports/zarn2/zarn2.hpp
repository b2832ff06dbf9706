#pragma once
// zarn2: obfuscation without any secret. Each end sends a random seed in the clear and a
// header and padding encrypted under a key from that seed; both seeds then give one
// AES-128-CTR stream per direction, carrying the payload without framing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "platform/crypto/crypto.hpp"
#include "zarn4/transports/base/base.hpp"

namespace zarn4::transports::zarn2 {

inline constexpr const char* kTransportName = "zarn2";
inline constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kSeedLength = 16;
inline constexpr std::uint32_t kMagicValue = 0x2BF5CA7E;
inline constexpr std::uint32_t kMaxPadding = 8192;

TransportPtr newTransport();

// "unsupported argument 'shared-secret'" when that key carries a value.
base::Status checkArgs(const pt::Args& args);

// A 32-byte keyed digest: SHA-256(s || x || s).
platform::crypto::Digest32 mac(base::ByteSpan s, base::ByteSpan x);

// The magic value and the padding length that follow a seed.
inline constexpr std::size_t kHeaderLength = 8;

// One connection's handshake, step by step, for the threaded and the loop connections alike.
class Handshake {
 public:
  explicit Handshake(bool isInitiator) : isInitiator_(isInitiator) {}
  // This end's seed in the clear, then its header and padding under its handshake stream.
  base::Result<base::Bytes> hello();
  // From the peer's seed and header (kSeedLength + kHeaderLength bytes): the length of the
  // padding it sends next, which is only skipped.
  base::Result<std::uint32_t> peerHello(base::ByteSpan seedAndHeader);
  // Once the padding is skipped: the data streams.
  std::unique_ptr<platform::crypto::AesCtr> takeTx() { return std::move(tx_); }
  std::unique_ptr<platform::crypto::AesCtr> takeRx() { return std::move(rx_); }

 private:
  const bool isInitiator_;
  std::uint8_t seed_[kSeedLength] = {};
  std::unique_ptr<platform::crypto::AesCtr> tx_, rx_;
};

class Zarn2Conn final : public platform::net::ConnWrapper {
 public:
  // Runs the handshake on inner under a deadline of now + timeout; the caller closes inner
  // when it fails.
  static base::Result<std::shared_ptr<Zarn2Conn>> newConn(
      platform::net::ConnPtr inner, bool isInitiator, base::Duration timeout = kHandshakeTimeout);

  base::Result<std::size_t> read(base::MutByteSpan buf) override;
  base::Status write(base::ByteSpan buf) override;

  Zarn2Conn(platform::net::ConnPtr inner, bool isInitiator);

 private:
  base::Status handshake();

  const bool isInitiator_;
  std::unique_ptr<platform::crypto::AesCtr> rx_;
  std::unique_ptr<platform::crypto::AesCtr> tx_;
  base::Bytes txScratch_;
  // The keystream ran ahead of a write that failed, so nothing more may go out: the peer
  // would decrypt it into garbage.
  std::optional<base::Error> writeErr_;
};

// The same connection on the executor's loops, over an async connection of the caller's loop,
// under a deadline of now + timeout. The bridge's side leaves a failed connection to its
// caller, as WrapConn does; the client's side closes it.
platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> serverHandshakeAsync(
    platform::exec::AsyncConnPtr conn, base::Duration timeout = kHandshakeTimeout);
platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> clientHandshakeAsync(
    platform::exec::AsyncConnPtr conn, base::Duration timeout = kHandshakeTimeout);

}  // namespace zarn4::transports::zarn2
