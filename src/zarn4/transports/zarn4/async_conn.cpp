#include "zarn4/transports/zarn4/async_conn.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zarn4/transports/base/host_flags.hpp"
#include "zarn4/transports/zarn4/framing/packet.hpp"
#include "zarn4/transports/zarn4/handshake/handshake.hpp"

namespace zarn4::transports::zarn4 {

namespace drbg = common::drbg;
namespace skeld = common::skeld;
using base::ByteSpan;
using base::fail;
using base::Result;
using base::Status;
using common::probdist::WeightedDist;
using platform::exec::Buffer;
using platform::exec::Task;

namespace {
constexpr auto kPacketTypePayload = static_cast<std::uint8_t>(framing::PacketType::payload);
constexpr auto kPacketTypePrngSeed = static_cast<std::uint8_t>(framing::PacketType::prngSeed);
// Room for one full network read behind a partial frame, and for a bulk stream's batch:
// while more is waiting, up to this many reads go in before decoding, so that frames are
// opened in large batches.
constexpr std::size_t kReceiveRoom = kReadBufferSize + kMaxFrameLength;
constexpr std::size_t kReadAhead = 12;
constexpr std::size_t kBulkRoom = kReadAhead * kReadBufferSize + kMaxFrameLength;
// Below this a write is sealed and sent at once: handing it to a worker costs more.
constexpr std::size_t kBehindMin = 64 * 1024;
}  // namespace

AsyncZarn4Conn::AsyncZarn4Conn(platform::exec::AsyncConnPtr conn, bool isServer, int iatMode,
                               std::unique_ptr<WeightedDist> lenDist, std::unique_ptr<WeightedDist> iatDist)
    : inner_(std::move(conn)),
      isServer_(isServer),
      iatMode_(iatMode),
      lenDist_(std::move(lenDist)),
      iatDist_(std::move(iatDist)),
      opener_(inner_->loop()),
      sealer_(inner_->loop()),
      sender_(inner_->loop()) {}

std::shared_ptr<AsyncZarn4Conn> AsyncZarn4Conn::fromSeed(platform::exec::AsyncConnPtr conn, bool isServer,
                                                         int iatMode, const drbg::Seed& lenSeed, bool biased) {
  return std::make_shared<AsyncZarn4Conn>(
      std::move(conn), isServer, iatMode, std::make_unique<WeightedDist>(lenSeed, 0, kLenDistMax, biased),
      iatMode != 0 ? std::make_unique<WeightedDist>(iatSeedFrom(lenSeed), 0, kIatDistMax, biased) : nullptr);
}

std::shared_ptr<AsyncZarn4Conn> AsyncZarn4Conn::established(platform::exec::AsyncConnPtr conn, bool isServer,
                                                            int iatMode, const drbg::Seed& lenSeed, bool biased,
                                                            ByteSpan keySeed) {
  auto c = fromSeed(std::move(conn), isServer, iatMode, lenSeed, biased);
  Zarn4Conn::makeCodecs(keySeed, isServer, c->encoder_, c->decoder_);
  return c;
}

Task<Result<std::shared_ptr<AsyncZarn4Conn>>> AsyncZarn4Conn::client(platform::exec::AsyncConnPtr conn,
                                                                     ClientArgs args) {
  // The client's distributions start from a seed of its own until the bridge's arrives.
  auto seed = drbg::newSeed();
  CO_TRY(seed);
  auto c = fromSeed(std::move(conn), false, args.iatMode, *seed, transports::zarn4DistBias().load());
  CO_TRY(c->inner_->setDeadline(base::deadlineIn(kClientHandshakeTimeout)));
  CO_TRY(co_await c->clientHandshake(args));
  CO_TRY(c->inner_->setDeadline(base::kNoDeadline));
  co_return c;
}

template <class T, class Parse>
Task<Result<T>> AsyncZarn4Conn::readHandshake(Parse parse) {
  rbuf_ = Buffer(kReceiveRoom);
  for (;;) {
    const std::size_t room = std::min(kMaxHandshakeRead, rbuf_.size() - end_);
    // The parsers give up once 8192 bytes are buffered, so this cannot be reached.
    if (room == 0) co_return fail(base::Error("zarn4: handshake buffer full", base::ErrorKind::protocol));
    auto n = co_await inner_->read({rbuf_.data() + end_, room});
    CO_TRY(n);
    end_ += *n;
    auto r = parse(ByteSpan(rbuf_.data(), end_));
    if (r) co_return std::move(*r);
    if (!handshake::isNotFoundYet(r.error())) co_return fail(r.error());
  }
}

Task<Status> AsyncZarn4Conn::clientHandshake(const ClientArgs& args) {
  handshake::ClientHandshake hs(args.nodeID, args.publicKey, args.sessionKey);
  auto msg = hs.generateHandshake();
  CO_TRY(msg);
  CO_TRY(co_await inner_->write(*msg));
  auto r = co_await readHandshake<handshake::ClientHandshake::ServerMessage>(
      [&](ByteSpan received) { return hs.parseServerHandshake(received); });
  CO_TRY(r);
  // What follows the bridge's message (the seed frame, maybe data) is decoded now, so that
  // a connection with nothing more to deliver waits without a buffer.
  Zarn4Conn::makeCodecs(r->keySeed, isServer_, encoder_, decoder_);
  start_ = r->length;
  decode();
  if (next_ == payload_.size() && start_ == end_) {
    payload_.clear();
    next_ = 0;
    start_ = end_ = 0;
    rbuf_.release();
  }
  co_return Status{};
}


Task<Result<std::shared_ptr<AsyncZarn4Conn>>> AsyncZarn4Conn::server(platform::exec::AsyncConnPtr conn,
                                                                     const ServerContext& ctx,
                                                                     base::Deadline acceptedAt) {
  // Before anything else: a failure here is returned at once, with the connection left to
  // the caller (no delayed close: the client has done nothing wrong).
  auto sessionKey = skeld::NewKeypair(true);
  CO_TRY(sessionKey);
  const bool biased = transports::zarn4DistBias().load();
  std::unique_ptr<WeightedDist> lenDist, iatDist;
  if (ctx.lenDist && ctx.distBiased == biased && (ctx.iatMode == 0 || ctx.iatDist)) {
    lenDist = std::make_unique<WeightedDist>(*ctx.lenDist);
    if (ctx.iatMode != 0) iatDist = std::make_unique<WeightedDist>(*ctx.iatDist);
  } else {
    lenDist = std::make_unique<WeightedDist>(ctx.lenSeed, 0, kLenDistMax, biased);
    if (ctx.iatMode != 0) {
      iatDist = std::make_unique<WeightedDist>(ctx.iatSeed ? *ctx.iatSeed : iatSeedFrom(ctx.lenSeed), 0,
                                               kIatDistMax, biased);
    }
  }
  auto c = std::make_shared<AsyncZarn4Conn>(std::move(conn), true, ctx.iatMode, std::move(lenDist),
                                            std::move(iatDist));
  auto st = co_await c->serverHandshake(ctx, *sessionKey);
  if (!st) {
    co_await c->closeAfterDelay(acceptedAt, ctx.closeDelay);
    co_return fail(st.error());
  }
  co_return c;
}

Task<Status> AsyncZarn4Conn::serverHandshake(const ServerContext& ctx, const skeld::Keypair& sessionKey) {
  handshake::ServerHandshake hs(ctx.nodeID, ctx.identityKey, sessionKey);
  CO_TRY(inner_->setDeadline(base::deadlineIn(kServerHandshakeTimeout)));
  auto found = co_await readHandshake<skeld::KeySeed>(
      [&](ByteSpan received) { return hs.parseClientHandshake(*ctx.replayFilter, received); });
  CO_TRY(found);
  const skeld::KeySeed keySeed = *found;
  start_ = end_ = 0;
  rbuf_.release();
  CO_TRY(inner_->setDeadline(base::kNoDeadline));
  Zarn4Conn::makeCodecs(keySeed, isServer_, encoder_, decoder_);

  // The reply and the bridge's length seed leave together in one write.
  auto reply = hs.generateHandshake();
  CO_TRY(reply);
  CO_TRY(framing::makePacket(*encoder_, *reply, kPacketTypePrngSeed, ctx.lenSeed.bytes, 0));
  co_return co_await inner_->write(*reply);
}

Task<void> AsyncZarn4Conn::closeAfterDelay(base::Deadline acceptedAt, int closeDelay) {
  const auto deadline = acceptedAt + std::chrono::seconds(closeDelay) + kServerHandshakeTimeout;
  rbuf_.release();
  if (base::Clock::now() < deadline && inner_->setReadDeadline(deadline)) {
    // Say nothing and keep reading, so that the close tells a prober nothing either. The
    // wait holds no buffer; what arrives is read into one for a moment and dropped.
    for (;;) {
      if (!co_await inner_->readable()) break;
      Buffer sink(kMaxHandshakeRead);
      if (!co_await inner_->read({sink.data(), sink.size()})) break;
    }
  }
  (void)inner_->close();
}

Status AsyncZarn4Conn::setWriteDeadline(base::Deadline) {
  return fail(base::Error::os(EOPNOTSUPP, "setWriteDeadline"));
}

Task<Status> AsyncZarn4Conn::readable() {
  if (next_ < payload_.size() || readErr_ || decodeFirst_ || opener_.running()) co_return Status{};
  co_return co_await inner_->readable();
}

Task<Result<std::size_t>> AsyncZarn4Conn::read(base::MutByteSpan buf) {
  if (buf.empty()) co_return 0;
  if (!decoder_) co_return fail("zarn4: read before the handshake");
  while (next_ == payload_.size()) {
    if (readErr_) co_return fail(*readErr_);
    co_await fill();
  }
  std::size_t n = 0;
  for (std::size_t i = next_; n < buf.size() && i < payload_.size(); ++i) {
    const Piece& p = payload_[i];
    const std::size_t skip = i == next_ ? offset_ : 0;
    const std::size_t take = std::min(p.length - skip, buf.size() - n);
    std::memcpy(buf.data() + n, rbuf_.data() + p.offset + skip, take);
    n += take;
  }
  consume(n);
  co_return n;
}

Task<Result<std::span<const ByteSpan>>> AsyncZarn4Conn::readPieces() {
  if (!decoder_) co_return fail("zarn4: read before the handshake");
  while (next_ == payload_.size()) {
    if (readErr_) co_return fail(*readErr_);
    co_await fill();
  }
  offered_.clear();
  for (std::size_t i = next_; i < payload_.size(); ++i) {
    const std::size_t skip = i == next_ ? offset_ : 0;
    offered_.emplace_back(rbuf_.data() + payload_[i].offset + skip, payload_[i].length - skip);
  }
  co_return std::span<const ByteSpan>(offered_);
}

void AsyncZarn4Conn::consume(std::size_t n) {
  while (n > 0 && next_ < payload_.size()) {
    const std::size_t take = std::min(payload_[next_].length - offset_, n);
    n -= take;
    offset_ += take;
    if (offset_ == payload_[next_].length) {
      ++next_;
      offset_ = 0;
    }
  }
  // Everything read and no part of a frame waiting: an idle connection keeps no buffer.
  if (next_ == payload_.size() && start_ == end_) {
    rbuf_.release();
    start_ = end_ = 0;
  }
}

Task<void> AsyncZarn4Conn::fill() {
  payload_.clear();
  next_ = offset_ = 0;
  if (decodeFirst_) {
    // Frames that came with the handshake are decoded before the socket is asked for more,
    // which might never come if the peer waits for us.
    decodeFirst_ = false;
    decode();
    co_return;
  }
  if (opener_.running()) {
    co_await adoptAhead();
    co_return;
  }
  const std::size_t have = end_ - start_;
  const std::size_t want = bulk_ ? kBulkRoom : kReceiveRoom;
  if (!rbuf_ || rbuf_.size() < want) {
    Buffer b(want);
    if (have > 0) std::memcpy(b.data(), rbuf_.data() + start_, have);
    rbuf_ = std::move(b);
  } else if (start_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + start_, have);
  }
  start_ = 0;
  end_ = have;
  auto n = co_await inner_->read({rbuf_.data() + end_, std::min(kReadBufferSize, rbuf_.size() - end_)});
  std::size_t reads = 0;
  bool full = false;  // the read took all it asked for: more is likely waiting
  if (n) {
    end_ += *n;
    ++reads;
    full = *n == kReadBufferSize;
  }
  while (n && reads < kReadAhead && rbuf_.size() - end_ >= kReadBufferSize) {
    auto more = inner_->tryRead({rbuf_.data() + end_, kReadBufferSize});
    if (more && *more == 0) break;
    if (!more) {
      n = fail(more.error());
      break;
    }
    end_ += *more;
    ++reads;
  }
  bulk_ = full || reads > 1;
  decode();
  if (!n) {
    // Before a decoding error, as the data in front of both is delivered first. A stream
    // that ends inside a frame was cut short, which is not an orderly end.
    readErr_ = n.error().isEof() && midFrame_ ? base::Error::unexpectedEof() : n.error();
  } else if (bulk_ && !readErr_) {
    readAhead();
  }
}

int AsyncZarn4Conn::socketForWorker() {
  const int fd = inner_->socketHandle();
  return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

base::Error AsyncZarn4Conn::socketError(const char* op, int err) const {
  return base::Error::netOp(op, "tcp", inner_->localAddr().text, inner_->remoteAddr().text,
                            base::Error::os(err, op));
}

void AsyncZarn4Conn::readAhead() {
  if (!opener_.reserve()) return;
  const int fd = socketForWorker();
  if (fd < 0) {
    opener_.cancel();
    return;
  }
  // The partial frame at the end of this batch starts the next one.
  const std::size_t tail = end_ - start_;
  ahead_ = Buffer(kBulkRoom);
  if (tail > 0) std::memcpy(ahead_.data(), rbuf_.data() + start_, tail);
  end_ = start_;
  aheadEnd_ = tail;
  // The opener has the decoder to itself until adoptAhead; it holds the connection alive.
  opener_.start([self = shared_from_this(), fd] {
    AsyncZarn4Conn& c = *self;
    c.aheadReads_ = 0;
    while (c.aheadReads_ < kReadAhead && c.ahead_.size() - c.aheadEnd_ >= kReadBufferSize) {
      const ssize_t n = ::recv(fd, c.ahead_.data() + c.aheadEnd_, kReadBufferSize, MSG_DONTWAIT);
      if (n > 0) {
        c.aheadEnd_ += static_cast<std::size_t>(n);
        ++c.aheadReads_;
      } else if (n == 0) {
        c.aheadErr_ = base::Error::eof();
        break;
      } else if (errno != EINTR) {
        if (errno != EAGAIN) c.aheadErr_ = c.socketError("read", errno);
        break;
      }
    }
    ::close(fd);
    c.aheadConsumed_ = 0;
    c.frames_.clear();
    if (c.aheadReads_ > 0) {
      c.aheadSt_ = c.decoder_->decodeInPlace({c.ahead_.data(), c.aheadEnd_}, c.aheadConsumed_, c.frames_);
    }
  });
}

Task<void> AsyncZarn4Conn::adoptAhead() {
  co_await opener_.join();
  rbuf_ = std::move(ahead_);
  start_ = 0;
  end_ = aheadEnd_;
  // With nothing new read, the partial frame waits as it was.
  if (aheadReads_ > 0) takeDecoded(0, aheadConsumed_, std::exchange(aheadSt_, {}));
  bulk_ = aheadReads_ > 1;
  if (aheadErr_) {
    // Before a decoding error, as in fill.
    readErr_ = aheadErr_->isEof() && midFrame_ ? base::Error::unexpectedEof() : *aheadErr_;
    aheadErr_.reset();
  } else if (bulk_ && !readErr_) {
    readAhead();
  }
}

void AsyncZarn4Conn::decode() {
  // Nothing new: a frame whose length alone arrived is still pending in the decoder.
  if (start_ == end_) return;
  const std::size_t base = start_;
  std::size_t consumed = 0;
  frames_.clear();
  Status st = decoder_->decodeInPlace({rbuf_.data() + base, end_ - base}, consumed, frames_);
  takeDecoded(base, consumed, std::move(st));
}

void AsyncZarn4Conn::takeDecoded(std::size_t base, std::size_t consumed, Status st) {
  start_ = base + consumed;
  midFrame_ = !st && framing::isAgain(st.error());
  Status packets = Zarn4Conn::takePackets(
      ByteSpan(rbuf_.data() + base, consumed), frames_, isServer_, *lenDist_, iatDist_.get(),
      [&](ByteSpan payload) {
        payload_.push_back({static_cast<std::size_t>(payload.data() - rbuf_.data()), payload.size()});
      });
  if (!packets) st = packets;
  if (!st && !midFrame_) readErr_ = st.error();
}

Task<Status> AsyncZarn4Conn::write(ByteSpan buf) {
  CO_TRY(co_await flush());
  co_return co_await writeNow(buf);
}

Task<Status> AsyncZarn4Conn::finishSend() {
  co_await sender_.join();
  Behind b = std::exchange(sending_, {});
  if (!b.wire) co_return Status{};
  if (b.err != 0) co_return fail(socketError("write", b.err));
  if (b.sent == b.len) co_return Status{};
  co_return co_await inner_->write({b.wire.data() + b.sent, b.len - b.sent});
}

void AsyncZarn4Conn::startSend() {
  sending_ = std::exchange(sealing_, {});
  if (!sender_.reserve()) return;  // finishSend sends it from the loop
  const int fd = socketForWorker();
  if (fd < 0) {
    sender_.cancel();
    return;
  }
  sender_.start([self = shared_from_this(), fd] {
    Behind& b = self->sending_;
    while (b.sent < b.len) {
      const ssize_t n = ::send(fd, b.wire.data() + b.sent, b.len - b.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        b.sent += static_cast<std::size_t>(n);
      } else if (errno != EINTR) {
        // A full socket is left to the loop, which waits for room.
        if (errno != EAGAIN) b.err = errno;
        break;
      }
    }
    ::close(fd);
  });
}

Task<Status> AsyncZarn4Conn::flush() {
  co_await sealer_.join();
  CO_TRY(co_await finishSend());
  if (!sealing_.wire) co_return Status{};
  sending_ = std::exchange(sealing_, {});
  co_return co_await finishSend();
}

Task<Status> AsyncZarn4Conn::writeBehind(ByteSpan buf) {
  if (!encoder_) co_return fail("zarn4: write before the handshake");
  if (iatMode_ != 0 || buf.size() < kBehindMin) co_return co_await write(buf);
  // Laid out while the last one is sealed: that takes the encoder's counters and length
  // masks, sealing only its keys.
  Behind next;
  next.wire = Buffer(Zarn4Conn::wireSizeFor(buf.size()));
  std::vector<framing::UnsealedFrame> unsealed;
  auto len = Zarn4Conn::layOut(*encoder_, *lenDist_, {next.wire.data(), next.wire.size()}, buf, unsealed);
  CO_TRY(len);
  next.len = *len;
  co_await sealer_.join();
  CO_TRY(co_await finishSend());
  if (sealing_.wire) {
    startSend();
    if (!sender_.running()) CO_TRY(co_await finishSend());
  }
  sealing_ = std::move(next);
  if (sealer_.reserve()) {
    behindFrames_ = std::move(unsealed);
    sealer_.start([self = shared_from_this()] {
      self->encoder_->sealAll({self->sealing_.wire.data(), self->sealing_.len}, self->behindFrames_);
    });
  } else {
    encoder_->sealAll({sealing_.wire.data(), sealing_.len}, unsealed);
  }
  co_return Status{};
}

Task<Status> AsyncZarn4Conn::writeNow(ByteSpan buf) {
  if (!encoder_) co_return fail("zarn4: write before the handshake");
  if (iatMode_ != 0) co_return co_await writeTimed(buf);
  // The whole burst, padding included, leaves in one write.
  Buffer wire(Zarn4Conn::wireSizeFor(buf.size()));
  std::vector<framing::UnsealedFrame> unsealed;
  auto len = Zarn4Conn::layOut(*encoder_, *lenDist_, {wire.data(), wire.size()}, buf, unsealed);
  CO_TRY(len);
  encoder_->sealAll({wire.data(), *len}, unsealed);
  co_return co_await inner_->write({wire.data(), *len});
}

Task<Status> AsyncZarn4Conn::writeTimed(ByteSpan buf) {
  base::Bytes burst;
  std::vector<framing::UnsealedFrame> unsealed;
  burst.reserve((buf.size() / kMaxPacketPayload + 3) * kMaxFrameLength);
  for (std::size_t off = 0; off < buf.size(); off += kMaxPacketPayload) {
    CO_TRY(framing::appendPacket(*encoder_, burst, kPacketTypePayload,
                                 buf.subspan(off, std::min(kMaxPacketPayload, buf.size() - off)), 0, unsealed));
  }
  if (iatMode_ != 2) {
    CO_TRY(Zarn4Conn::padUnsealed(*encoder_, burst, 0, static_cast<std::size_t>(lenDist_->sample()), unsealed));
  }
  // The unsent part of the burst is [off, size); each chunk waits on the loop's timer, not a thread.
  std::size_t off = 0;
  while (off < burst.size()) {
    auto chunk = Zarn4Conn::nextChunk(iatMode_, *lenDist_, *encoder_, burst, off, unsealed);
    CO_TRY(chunk);
    const auto delay = static_cast<int>(iatDist_->sample()) * kDelayUnit;
    encoder_->sealAll(burst, unsealed);
    unsealed.clear();
    CO_TRY(co_await inner_->write(ByteSpan(burst).subspan(off, *chunk)));
    off += *chunk;
    if (delay.count() > 0) co_await platform::exec::sleepUntil(base::Clock::now() + delay);
  }
  co_return Status{};
}

}  // namespace zarn4::transports::zarn4
