#pragma once
// The zarn4 connection for the executor's loops: the same handshake, frames and padding as
// Zarn4Conn, as a coroutine over an async connection.

#include <memory>
#include <optional>
#include <vector>

#include "platform/exec/buffers.hpp"
#include "platform/exec/conn.hpp"
#include "zarn4/transports/zarn4/conn.hpp"

namespace zarn4::transports::zarn4 {

class AsyncZarn4Conn final : public platform::exec::AsyncConn,
                             public std::enable_shared_from_this<AsyncZarn4Conn> {
 public:
  // The server handshake within 30 seconds. A failed one is answered with nothing: the
  // connection is drained until 30 s + closeDelay after acceptedAt (a suspended coroutine
  // and the socket's deadline, no thread), then closed, and only then is the error returned.
  static platform::exec::Task<base::Result<std::shared_ptr<AsyncZarn4Conn>>> server(
      platform::exec::AsyncConnPtr conn, const ServerContext& ctx, base::Deadline acceptedAt);

  // The client handshake within 60 seconds on a connection already dialled. On failure the
  // caller still owns (and closes) conn.
  static platform::exec::Task<base::Result<std::shared_ptr<AsyncZarn4Conn>>> client(
      platform::exec::AsyncConnPtr conn, ClientArgs args);

  // Past its handshake, keyed from keySeed as the handshake would key it; for tests.
  static std::shared_ptr<AsyncZarn4Conn> established(platform::exec::AsyncConnPtr conn, bool isServer,
                                                     int iatMode, const common::drbg::Seed& lenSeed,
                                                     bool biased, base::ByteSpan keySeed);

  AsyncZarn4Conn(platform::exec::AsyncConnPtr conn, bool isServer, int iatMode,
                 std::unique_ptr<common::probdist::WeightedDist> lenDist,
                 std::unique_ptr<common::probdist::WeightedDist> iatDist);

  // Test hook.
  const common::probdist::WeightedDist& lenDist() const { return *lenDist_; }

  platform::exec::Loop& loop() override { return inner_->loop(); }
  platform::exec::Task<base::Result<std::size_t>> read(base::MutByteSpan buf) override;
  platform::exec::Task<base::Status> write(base::ByteSpan buf) override;
  // A large write's frames are sealed on a worker while the one before it is sent by another.
  platform::exec::Task<base::Status> writeBehind(base::ByteSpan buf) override;
  platform::exec::Task<base::Status> flush() override;
  platform::exec::Task<base::Status> readable() override;
  // Payload is opened in place: the relay writes it out from there.
  bool holdsPieces() const override { return true; }
  platform::exec::Task<base::Result<std::span<const base::ByteSpan>>> readPieces() override;
  void consume(std::size_t n) override;
  base::Status closeWrite() override { return inner_->closeWrite(); }
  base::Status close() override { return inner_->close(); }
  platform::net::Addr localAddr() const override { return inner_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return inner_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return inner_->setReadDeadline(d); }
  // Timed writes make a write deadline meaningless; only read deadlines are offered.
  base::Status setWriteDeadline(base::Deadline d) override;

 private:
  static std::shared_ptr<AsyncZarn4Conn> fromSeed(platform::exec::AsyncConnPtr conn, bool isServer, int iatMode,
                                                  const common::drbg::Seed& lenSeed, bool biased);
  // Reads handshake bytes into rbuf_ until parse, given all of them, finds the message.
  template <class T, class Parse>
  platform::exec::Task<base::Result<T>> readHandshake(Parse parse);
  platform::exec::Task<base::Status> clientHandshake(const ClientArgs& args);
  platform::exec::Task<base::Status> serverHandshake(const ServerContext& ctx,
                                                     const common::skeld::Keypair& sessionKey);
  platform::exec::Task<void> closeAfterDelay(base::Deadline acceptedAt, int closeDelay);
  // One network read (none for frames that came with the handshake), then every complete
  // frame opened; an error is kept for the read after the payload it came with.
  platform::exec::Task<void> fill();
  void decode();
  // What a decoding of rbuf_ from base found: payload pieces, a fatal error, a partial frame.
  void takeDecoded(std::size_t base, std::size_t consumed, base::Status st);
  // A bulk stream's next batch: what is waiting is read into ahead_ and its frames are
  // opened on a worker while the caller writes out the batch before it.
  void readAhead();
  // A duplicate of the socket for a worker: a close on the loop meanwhile cannot hand its
  // number to another socket, and its shutdown ends the worker's calls. -1 when there is none.
  int socketForWorker();
  base::Error socketError(const char* op, int err) const;
  platform::exec::Task<void> adoptAhead();
  platform::exec::Task<base::Status> writeTimed(base::ByteSpan buf);
  platform::exec::Task<base::Status> writeNow(base::ByteSpan buf);

  platform::exec::AsyncConnPtr inner_;
  const bool isServer_;
  const int iatMode_;
  std::unique_ptr<common::probdist::WeightedDist> lenDist_, iatDist_;
  std::unique_ptr<framing::Encoder> encoder_;
  std::unique_ptr<framing::Decoder> decoder_;

  // Received bytes are rbuf_[start_, end_); held only while they or their payload wait.
  platform::exec::Buffer rbuf_{0};
  std::size_t start_ = 0, end_ = 0;
  bool midFrame_ = false;      // the decoder holds part of a frame
  bool decodeFirst_ = false;   // bytes that came with the handshake wait to be decoded
  bool bulk_ = false;          // the last fill found more waiting than one read takes
  struct Piece {
    std::size_t offset, length;
  };
  std::vector<Piece> payload_;  // decoded in place in rbuf_, not yet read
  std::size_t next_ = 0, offset_ = 0;
  std::vector<base::ByteSpan> offered_;  // readPieces' view of payload_
  std::vector<framing::DecodedFrame> frames_;
  std::optional<base::Error> readErr_;

  platform::exec::Beside opener_;
  platform::exec::Buffer ahead_{0};
  std::size_t aheadEnd_ = 0, aheadConsumed_ = 0, aheadReads_ = 0;
  base::Status aheadSt_;
  std::optional<base::Error> aheadErr_;  // what the socket said after ahead_'s bytes

  // Writes held back: the last one sealed by sealer_ while the one before it is sent by
  // sender_ as far as the socket takes it; the rest goes from the loop.
  struct Behind {
    platform::exec::Buffer wire{0};
    std::size_t len = 0, sent = 0;
    int err = 0;
  };
  platform::exec::Task<base::Status> finishSend();
  void startSend();
  platform::exec::Beside sealer_, sender_;
  Behind sealing_, sending_;
  std::vector<framing::UnsealedFrame> behindFrames_;
};

}  // namespace zarn4::transports::zarn4
