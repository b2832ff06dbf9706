#pragma once
// One zarn4 connection, client or bridge side: drives the handshake over the socket, then
// carries payload in padded frames, optionally cut into separately timed writes.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "platform/net/conn.hpp"
#include "zarn4/common/drbg/drbg.hpp"
#include "zarn4/common/probdist/probdist.hpp"
#include "zarn4/common/replayfilter/replayfilter.hpp"
#include "zarn4/common/skeld/skeld.hpp"
#include "zarn4/transports/zarn4/framing/framing.hpp"

namespace zarn4::transports::zarn4 {

inline constexpr std::size_t kMaxPacketPayload = 1427;
inline constexpr std::size_t kMaxFrameLength = 1448;
inline constexpr std::size_t kMinFrameLength = 21;  // frame overhead 18 + packet header 3
inline constexpr std::size_t kReadBufferSize = 16 * kMaxFrameLength;
inline constexpr std::size_t kMaxHandshakeRead = 8192;
inline constexpr auto kClientHandshakeTimeout = std::chrono::seconds(60);
inline constexpr auto kServerHandshakeTimeout = std::chrono::seconds(30);
inline constexpr auto kDelayUnit = std::chrono::microseconds(100);
// Ranges of the length and timing distributions (from 0).
inline constexpr int kLenDistMax = static_cast<int>(kMaxFrameLength);
inline constexpr int kIatDistMax = 100;

// What a client needs to reach one bridge.
struct ClientArgs {
  common::skeld::NodeID nodeID;
  common::skeld::PublicKey publicKey;
  common::skeld::Keypair sessionKey;  // ephemeral, with representative
  int iatMode = 0;
};

// The read-only part of a server factory that every accepted connection uses.
struct ServerContext {
  common::skeld::NodeID nodeID;
  common::skeld::Keypair identityKey;
  common::drbg::Seed lenSeed;
  std::optional<common::drbg::Seed> iatSeed;  // absent in iat-mode 0
  int iatMode = 0;
  std::shared_ptr<common::replayfilter::ReplayFilter> replayFilter;
  int closeDelay = 0;  // seconds, 0 to 59
  // The distributions of lenSeed and iatSeed, built once for every connection to copy;
  // absent, or built with another bias, each connection builds its own.
  std::shared_ptr<const common::probdist::WeightedDist> lenDist, iatDist;
  bool distBiased = false;
};

// The first 24 bytes of SHA-256 of a seed: the timing distribution's seed.
common::drbg::Seed iatSeedFrom(const common::drbg::Seed& lenSeed);

class Zarn4Conn final : public platform::net::Conn,
                        public std::enable_shared_from_this<Zarn4Conn> {
 public:
  // Runs the client handshake on an open connection within 60 seconds. On failure the caller
  // still owns (and closes) conn.
  static base::Result<std::shared_ptr<Zarn4Conn>> client(platform::net::ConnPtr conn,
                                                         const ClientArgs& args);
  // Runs the server handshake within 30 seconds. A failed handshake is answered with
  // nothing: the connection is drained until 30 s + closeDelay after acceptedAt, then closed,
  // and only then is the error returned.
  static base::Result<std::shared_ptr<Zarn4Conn>> server(platform::net::ConnPtr conn,
                                                         const ServerContext& ctx,
                                                         base::Deadline acceptedAt);

  // A connection past its handshake, keyed from keySeed as the handshake would key it; for
  // tests and benchmarks of the data path.
  static std::shared_ptr<Zarn4Conn> established(platform::net::ConnPtr conn, bool isServer,
                                                int iatMode, const common::drbg::Seed& lenSeed,
                                                bool biased, base::ByteSpan keySeed);

  base::Result<std::size_t> read(base::MutByteSpan buf) override;
  // Reports success only when every byte went out.
  base::Status write(base::ByteSpan buf) override;
  base::Status close() override;
  base::Status closeWrite() override { return inner_->closeWrite(); }
  platform::net::Addr localAddr() const override { return inner_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return inner_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return inner_->setReadDeadline(d); }
  // Timed writes make a write deadline meaningless; only read deadlines are offered.
  base::Status setWriteDeadline(base::Deadline d) override;
  base::Status setDeadline(base::Deadline d) override;

  // Padding frames that bring the burst to target modulo the largest frame (or 21 bytes
  // past it when the gap is too small for one frame).
  base::Status padBurst(base::Bytes& burst, std::size_t target) { return padBurst(burst, 0, target); }

  // Test hooks.
  const common::probdist::WeightedDist& lenDist() const { return *lenDist_; }
  const platform::net::ConnPtr& inner() const { return inner_; }

  Zarn4Conn(platform::net::ConnPtr conn, bool isServer, int iatMode,
            const common::drbg::Seed& lenSeed, bool biased);
  // With distributions already built; iatDist only when iatMode is not 0.
  Zarn4Conn(platform::net::ConnPtr conn, bool isServer, int iatMode,
            std::unique_ptr<common::probdist::WeightedDist> lenDist,
            std::unique_ptr<common::probdist::WeightedDist> iatDist);

 private:
  base::Status clientHandshake(const ClientArgs& args);
  base::Status serverHandshake(const ServerContext& ctx, const common::skeld::Keypair& sessionKey);
  void closeAfterDelay(base::Deadline acceptedAt, int closeDelay);
  void setKeys(base::ByteSpan keySeed);
  // padBurst over burst[start, end), the part not yet sent.
  base::Status padBurst(base::Bytes& burst, std::size_t start, std::size_t target);
  // Frames that go into burst_ are sealed together just before the burst is sent.
  base::Status makePacket(base::Bytes& out, std::uint8_t type, base::ByteSpan payload,
                          std::size_t padLen);
  void sealBurst();
  // The packets that pad a burst whose last frame has tail bytes up to target.
  struct Padding {
    std::size_t count = 0;
    std::size_t lengths[2] = {};
  };
  static Padding paddingFor(std::size_t tail, std::size_t target);
  // A write in iat-mode 0: the whole buffer as one burst, sent in one go.
  base::Status writeAtOnce(base::ByteSpan buf);
  // One network read, more while data is waiting, then every complete frame decoded.
  base::Status readPackets();
  base::Status decodeFrames();
  base::Result<std::size_t> readHandshakeBytes();
  base::MutByteSpan received() { return {recv_.get() + recvStart_, recvEnd_ - recvStart_}; }
  base::Status writeChunk(base::ByteSpan chunk);
  void sleepDelay();

  platform::net::ConnPtr inner_;
  const bool isServer_;
  const int iatMode_;
  std::unique_ptr<common::probdist::WeightedDist> lenDist_;
  std::unique_ptr<common::probdist::WeightedDist> iatDist_;

  // Reading side.
  // Undecoded bytes are recv_[recvStart_, recvEnd_). Left uninitialised: an idle
  // connection then costs only the pages the kernel has written to.
  // While more is waiting on the socket, up to this many reads go in before decoding, so
  // that frames are opened in large batches.
  static constexpr std::size_t kReadAhead = 12;
  static constexpr std::size_t kRecvCapacity = kReadAhead * kReadBufferSize + kMaxFrameLength;
  std::unique_ptr<std::uint8_t[]> recv_;
  std::size_t recvStart_ = 0, recvEnd_ = 0;
  bool decodeFirst_ = false;  // frames that came with the handshake wait to be decoded
  bool midFrame_ = false;     // the decoder holds part of a frame
  // Payload not yet read, decoded in place in recv_: pieces from payloadNext_ on, the
  // first of them from payloadOffset_ on. recv_ is only refilled once they are read.
  struct Piece {
    std::size_t offset, length;
  };
  std::vector<Piece> payload_;
  std::size_t payloadNext_ = 0, payloadOffset_ = 0;
  std::vector<framing::DecodedFrame> decodedFrames_;
  std::optional<base::Error> readErr_;  // kept for the call after the data it came with
  std::unique_ptr<framing::Decoder> decoder_;

  // Writing side.
  std::unique_ptr<framing::Encoder> encoder_;
  base::Bytes burst_;
  std::vector<framing::UnsealedFrame> unsealed_;  // frames of the burst still in plain form
  std::unique_ptr<std::uint8_t[]> wire_;  // the burst of writeAtOnce, reused
  std::size_t wireCapacity_ = 0;

  base::Event closed_;  // cuts the pauses between timed writes short
};

}  // namespace zarn4::transports::zarn4
