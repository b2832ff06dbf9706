#pragma once
// One zarn4 connection, client or bridge side: drives the handshake over the socket, then
// carries payload in padded frames, optionally cut into separately timed writes.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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
// A length distribution may hold 0 with a large weight; an empty chunk sends nothing, so
// after this many zero draws in a row a full-size chunk goes instead.
inline constexpr int kMaxZeroTargets = 16;
// How long the threads that read and send a bulk stream ahead wait for more before they end.
inline constexpr auto kAheadIdle = std::chrono::seconds(1);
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

// Test hook: how many bulk streams of the process may be read or sent ahead on threads of
// their own at once; negative restores the default (one for every six usable cores).
void setPipelineLimitForTest(int n);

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
  base::Status closeWrite() override;
  platform::net::Addr localAddr() const override { return inner_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return inner_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override;
  // Timed writes make a write deadline meaningless; only read deadlines are offered.
  base::Status setWriteDeadline(base::Deadline d) override;
  base::Status setDeadline(base::Deadline d) override;

  // Padding frames that bring the burst to target modulo the largest frame (or 21 bytes
  // past it when the gap is too small for one frame).
  base::Status padBurst(base::Bytes& burst, std::size_t target) { return padBurst(burst, 0, target); }

  // The packets that pad a burst whose last frame has tail bytes up to target.
  struct Padding {
    std::size_t count = 0;
    std::size_t lengths[2] = {};
  };
  static Padding paddingFor(std::size_t tail, std::size_t target);
  // Shared with the connection of the loops: a burst laid out for one write in iat-mode 0
  // (wire must hold wireSizeFor(buf.size()) bytes; returns its length), the padding of an
  // unsealed burst, and the length of the next timed chunk of burst[off, size) in iat-mode 1
  // or 2 (padding the burst as mode 2 asks).
  static std::size_t wireSizeFor(std::size_t n);
  static base::Result<std::size_t> layOut(framing::Encoder& enc, common::probdist::WeightedDist& lenDist,
                                          base::MutByteSpan wire, base::ByteSpan buf,
                                          std::vector<framing::UnsealedFrame>& unsealed);
  static base::Status padUnsealed(framing::Encoder& enc, base::Bytes& burst, std::size_t start,
                                  std::size_t target, std::vector<framing::UnsealedFrame>& unsealed);
  static base::Result<std::size_t> nextChunk(int iatMode, common::probdist::WeightedDist& lenDist,
                                             framing::Encoder& enc, base::Bytes& burst, std::size_t off,
                                             std::vector<framing::UnsealedFrame>& unsealed);
  // The packets of frames opened in region: each non-empty payload goes to onPayload, and a
  // seed packet from the bridge (on a client) resets the distributions. Stops at a malformed one.
  static base::Status takePackets(base::ByteSpan region, std::span<const framing::DecodedFrame> frames,
                                  bool isServer, common::probdist::WeightedDist& lenDist,
                                  common::probdist::WeightedDist* iatDist,
                                  const std::function<void(base::ByteSpan)>& onPayload);
  // The two directions' codecs from the handshake's key seed.
  static void makeCodecs(base::ByteSpan keySeed, bool isServer, std::unique_ptr<framing::Encoder>& enc,
                         std::unique_ptr<framing::Decoder>& dec);

  // Test hooks.
  const common::probdist::WeightedDist& lenDist() const { return *lenDist_; }
  const platform::net::ConnPtr& inner() const { return inner_; }

  Zarn4Conn(platform::net::ConnPtr conn, bool isServer, int iatMode,
            const common::drbg::Seed& lenSeed, bool biased);
  // With distributions already built; iatDist only when iatMode is not 0.
  Zarn4Conn(platform::net::ConnPtr conn, bool isServer, int iatMode,
            std::unique_ptr<common::probdist::WeightedDist> lenDist,
            std::unique_ptr<common::probdist::WeightedDist> iatDist);
  ~Zarn4Conn() override;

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
  // A write in iat-mode 0: the whole buffer as one burst, sent in one go.
  base::Status writeAtOnce(base::ByteSpan buf);
  base::Result<std::size_t> readHandshakeBytes();
  base::MutByteSpan received() { return rd_->undecoded(); }
  base::Status writeChunk(base::ByteSpan chunk);
  void sleepDelay();

  platform::net::ConnPtr inner_;
  const bool isServer_;
  const int iatMode_;
  std::unique_ptr<common::probdist::WeightedDist> lenDist_;
  std::unique_ptr<common::probdist::WeightedDist> iatDist_;

  // A write this large (a relay's whole buffer: the source outpaces this thread) starts the
  // sending threads, which take every write after it up to that size.
  static constexpr std::size_t kBulkWrite = 256 * 1024;
  static constexpr std::size_t kMaxQueuedWrite = kBulkWrite;
  // How long close waits for a send in progress, as a socket's close would let it finish.
  static constexpr auto kCloseFlush = std::chrono::seconds(1);

  // Reading side. A batch is received bytes and what has been decoded from them.
  struct Piece {
    std::size_t offset, length;
  };
  struct Batch {
    // Undecoded bytes are buf[start, end). Left uninitialised: an idle connection then
    // costs only the pages the kernel has written to.
    std::unique_ptr<std::uint8_t[]> buf;
    std::size_t start = 0, end = 0;
    bool midFrame = false;  // the decoder holds part of a frame
    // Payload not yet read, decoded in place in buf: pieces from next on, the first of them
    // from offset on. buf is only refilled once they are read.
    std::vector<Piece> payload;
    std::size_t next = 0, offset = 0;
    std::optional<base::Error> err;  // kept for the call after the data it came with
    // Frames scanned from buf[scanBase, start) and not opened yet, what the scan ended on,
    // and how the network reads went.
    framing::Decoder::Scanned scanned;
    std::size_t scanBase = 0;
    std::optional<base::Error> scanErr;
    base::Status received;
    // A reading thread that went idle hands the stream back to read() with this batch.
    bool retired = false;
    Batch();
    bool drained() const { return next == payload.size(); }
    base::MutByteSpan undecoded() { return {buf.get() + start, end - start}; }
  };
  // While more is waiting on the socket, up to this many reads go in before decoding, so
  // that frames are opened in large batches.
  static constexpr std::size_t kReadAhead = 12;
  static constexpr std::size_t kRecvCapacity = kReadAhead * kReadBufferSize + kMaxFrameLength;
  // Refills b behind what prev has left undecoded (b and prev may be one batch): one network
  // read, more while data is waiting, then every complete frame scanned. reads counts them.
  base::Status fill(Batch& b, Batch& prev, std::size_t& reads);
  void scanFrames(Batch& b);
  // Opens the scanned frames and takes their payload; err gets what ends the batch.
  void openFrames(Batch& b);
  base::Status nextBatch();
  // A stream that keeps data waiting is read ahead by one thread and opened by another while
  // the caller uses the last batch; they end after a while without data.
  struct ReadAhead;
  void startReadAhead();
  base::Status takeBatch();
  void readAheadLoop();
  void openLoop();
  std::unique_ptr<Batch> rd_;  // the batch read() serves
  bool decodeFirst_ = false;   // frames that came with the handshake wait to be decoded
  std::vector<framing::DecodedFrame> decodedFrames_;
  std::optional<base::Error> readErr_;
  std::unique_ptr<framing::Decoder> decoder_;
  std::mutex readMu_;  // guards readDeadline_ and the start and end of ahead_
  base::Deadline readDeadline_ = base::kNoDeadline;
  std::unique_ptr<ReadAhead> ahead_;
  base::Deadline readAheadRetry_ = base::kNoDeadline;  // after threads failed to start

  // Writing side.
  std::unique_ptr<framing::Encoder> encoder_;
  base::Bytes burst_;
  std::vector<framing::UnsealedFrame> unsealed_;  // frames of the burst still in plain form
  struct Wire {
    std::unique_ptr<std::uint8_t[]> data;  // not zero-filled: every byte sent is written first
    std::size_t capacity = 0;
  };
  // Lays buf out in w as iat-mode 0 sends it, to be sealed; returns its length.
  base::Result<std::size_t> frameAtOnce(Wire& w, base::ByteSpan buf,
                                        std::vector<framing::UnsealedFrame>& unsealed);
  Wire wire_;  // the burst of a writeAtOnce sent by the caller
  // Bulk writes in iat-mode 0 are sealed by one thread and sent by another while the writer
  // lays out the next; they end after a while without writes.
  struct SendAhead;
  void startSendAhead();
  base::Status sendAhead(base::ByteSpan buf);
  base::Status flushSends();
  void sealLoop();
  void sendLoop();
  std::mutex sendMu_;  // guards the start and end of sender_
  std::unique_ptr<SendAhead> sender_;
  base::Deadline sendAheadRetry_ = base::kNoDeadline;

  base::Event closed_;  // cuts the pauses between timed writes short
};

}  // namespace zarn4::transports::zarn4
