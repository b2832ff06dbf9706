#include "zarn4/transports/zarn4/conn.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <sched.h>

#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "zarn4/transports/base/host_flags.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/transports/zarn4/framing/packet.hpp"
#include "zarn4/transports/zarn4/handshake/handshake.hpp"

namespace zarn4::transports::zarn4 {
namespace {

namespace drbg = common::drbg;
namespace skeld = common::skeld;
using base::Bytes;
using base::ByteSpan;
using base::fail;
using base::Result;
using base::Status;
using common::probdist::WeightedDist;

constexpr auto kPacketTypePayload = static_cast<std::uint8_t>(framing::PacketType::payload);
constexpr auto kPacketTypePrngSeed = static_cast<std::uint8_t>(framing::PacketType::prngSeed);
constexpr std::size_t kPacketOverhead = framing::kPacketOverhead;
constexpr std::size_t kKdfLength = 2 * framing::kKeyMaterialLength;

static_assert(kMaxPacketPayload == framing::kMaximumFramePayloadLength - kPacketOverhead);
static_assert(kMinFrameLength == framing::kFrameOverhead + kPacketOverhead);
static_assert(kMaxFrameLength == framing::kMaximumSegmentLength);

base::Error notSupported(std::string_view what) { return base::Error::os(EOPNOTSUPP, what); }

// A pipeline lets one stream use cores that would otherwise idle, at some cost per byte; a
// process runs at most one for every six cores it may use, so that many busy streams stay on
// their own threads, where the cores are theirs anyway.
class PipelineSlot {
 public:
  static std::unique_ptr<PipelineSlot> take() {
    static const int byCores = [] {
      cpu_set_t set;
      CPU_ZERO(&set);
      const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
      return cpus / 6;
    }();
    const int forced = limitForTest().load();
    const int limit = forced >= 0 ? forced : byCores;
    for (int n = active().load(); n < limit;) {
      if (active().compare_exchange_weak(n, n + 1)) return std::unique_ptr<PipelineSlot>(new PipelineSlot);
    }
    return nullptr;
  }
  ~PipelineSlot() { active().fetch_sub(1); }

 private:
  PipelineSlot() = default;
  static std::atomic<int>& active() {
    static std::atomic<int> n{0};
    return n;
  }

 public:
  static std::atomic<int>& limitForTest() {
    static std::atomic<int> n{-1};
    return n;
  }
};

// The slots of a pipeline's ring, under mu.
template <class Slot>
struct Ring {
  static constexpr int kSlots = 3;
  std::mutex mu;
  Slot state[kSlots] = {};
  // Marks slot `at` as `to`, moves `at` past it and wakes whoever waits on `next`.
  void pass(int& at, Slot to, std::condition_variable& next) {
    state[at] = to;
    at = (at + 1) % kSlots;
    next.notify_all();
  }
};

// Starts both threads or neither: when the second cannot start, stop makes the first return.
bool spawnBoth(std::function<void()> first, std::function<void()> second, base::Thread& a,
               base::Thread& b, const std::function<void()>& stop) {
  auto t = base::spawn(std::move(first));
  if (!t) return false;
  auto u = base::spawn(std::move(second));
  if (!u) {
    stop();
    t->join();
    return false;
  }
  a = std::move(*t);
  b = std::move(*u);
  return true;
}

}  // namespace

void setPipelineLimitForTest(int n) { PipelineSlot::limitForTest().store(n); }

drbg::Seed iatSeedFrom(const drbg::Seed& lenSeed) {
  auto digest = platform::crypto::sha256(lenSeed.bytes);
  drbg::Seed s;
  std::copy_n(digest.begin(), s.bytes.size(), s.bytes.begin());
  return s;
}

// Bursts pass through a ring of slots: the writer lays one out, a sealing thread seals it and
// a sending thread sends it, all three at once on consecutive bursts.
enum class SendSlot : std::uint8_t { free, framed, sealed };
struct Zarn4Conn::SendAhead : Ring<SendSlot> {
  using Slot = SendSlot;
  // One for each kind of waiter, so that a step wakes only the thread it lets go on.
  std::condition_variable freed, framed, sealed;
  void wakeAll() {
    freed.notify_all();
    framed.notify_all();
    sealed.notify_all();
  }
  Wire wires[kSlots];
  std::vector<framing::UnsealedFrame> unsealed[kSlots];
  std::size_t lengths[kSlots] = {};
  int fillAt = 0, sealAt = 0, sendAt = 0;
  int inFlight = 0;  // slots framed or sealed
  std::optional<base::Error> err;  // a send's failure, for the writes after it
  bool closed = false;
  bool retired = false;  // no write for a while: the threads end
  std::unique_ptr<PipelineSlot> slot;
  base::Thread sealer, sender;
};

// Batches pass through a ring of slots: a reading thread fills and scans one, an opening
// thread opens it and read() serves it, all three at once on consecutive batches.
enum class ReadSlot : std::uint8_t { free, scanned, opened };
struct Zarn4Conn::ReadAhead : Ring<ReadSlot> {
  using Slot = ReadSlot;
  std::condition_variable freed, scanned, opened;  // as in SendAhead
  void wakeAll() {
    freed.notify_all();
    scanned.notify_all();
    opened.notify_all();
  }
  std::unique_ptr<Batch> batches[kSlots];
  int fillAt = 0, openAt = 0, takeAt = 0;
  Batch* last = nullptr;  // the reader's: the batch filled last, whose undecoded tail comes next
  base::Deadline deadline = base::kNoDeadline;  // the callers' read deadline
  bool closed = false;
  std::unique_ptr<PipelineSlot> slot;
  base::Thread reader, opener;
};

Zarn4Conn::Zarn4Conn(platform::net::ConnPtr conn, bool isServer, int iatMode,
                     const drbg::Seed& lenSeed, bool biased)
    : Zarn4Conn(std::move(conn), isServer, iatMode,
                std::make_unique<WeightedDist>(lenSeed, 0, kLenDistMax, biased),
                iatMode != 0 ? std::make_unique<WeightedDist>(iatSeedFrom(lenSeed), 0, kIatDistMax,
                                                              biased)
                             : nullptr) {}

Zarn4Conn::Zarn4Conn(platform::net::ConnPtr conn, bool isServer, int iatMode,
                     std::unique_ptr<WeightedDist> lenDist, std::unique_ptr<WeightedDist> iatDist)
    : inner_(std::move(conn)),
      isServer_(isServer),
      iatMode_(iatMode),
      lenDist_(std::move(lenDist)),
      iatDist_(std::move(iatDist)),
      rd_(std::make_unique<Batch>()) {
  static_assert(kRecvCapacity >= 2 * kMaxHandshakeRead, "a handshake must fit");
}

Zarn4Conn::Batch::Batch() : buf(std::make_unique_for_overwrite<std::uint8_t[]>(kRecvCapacity)) {}

Result<std::shared_ptr<Zarn4Conn>> Zarn4Conn::client(platform::net::ConnPtr conn,
                                                     const ClientArgs& args) {
  // The client's distributions start from a seed of its own until the bridge's arrives.
  auto seed = TRY(drbg::newSeed());
  auto c = std::make_shared<Zarn4Conn>(std::move(conn), false, args.iatMode, seed,
                                       transports::zarn4DistBias().load());
  TRY(c->inner_->setDeadline(base::deadlineIn(kClientHandshakeTimeout)));
  TRY(c->clientHandshake(args));
  TRY(c->inner_->setDeadline(base::kNoDeadline));
  return c;
}

Result<std::shared_ptr<Zarn4Conn>> Zarn4Conn::server(platform::net::ConnPtr conn,
                                                     const ServerContext& ctx,
                                                     base::Deadline acceptedAt) {
  // Before anything else: a failure here is returned at once, with the connection left to
  // the caller (no delayed close: the client has done nothing wrong).
  auto sessionKey = TRY(skeld::NewKeypair(true));
  const bool biased = transports::zarn4DistBias().load();
  std::shared_ptr<Zarn4Conn> c;
  if (ctx.lenDist && ctx.distBiased == biased && (ctx.iatMode == 0 || ctx.iatDist)) {
    c = std::make_shared<Zarn4Conn>(
        std::move(conn), true, ctx.iatMode, std::make_unique<WeightedDist>(*ctx.lenDist),
        ctx.iatMode != 0 ? std::make_unique<WeightedDist>(*ctx.iatDist) : nullptr);
  } else {
    c = std::make_shared<Zarn4Conn>(std::move(conn), true, ctx.iatMode, ctx.lenSeed, biased);
    if (ctx.iatSeed && c->iatDist_) c->iatDist_->reset(*ctx.iatSeed);
  }
  auto st = c->serverHandshake(ctx, sessionKey);
  if (!st) {
    c->closeAfterDelay(acceptedAt, ctx.closeDelay);
    return fail(st.error());
  }
  return c;
}

std::shared_ptr<Zarn4Conn> Zarn4Conn::established(platform::net::ConnPtr conn, bool isServer,
                                                  int iatMode, const drbg::Seed& lenSeed,
                                                  bool biased, ByteSpan keySeed) {
  auto c = std::make_shared<Zarn4Conn>(std::move(conn), isServer, iatMode, lenSeed, biased);
  c->setKeys(keySeed);
  return c;
}

void Zarn4Conn::makeCodecs(ByteSpan keySeed, bool isServer, std::unique_ptr<framing::Encoder>& enc,
                           std::unique_ptr<framing::Decoder>& dec) {
  Bytes km = skeld::Kdf(keySeed, kKdfLength);
  auto c2s = ByteSpan(km).first(framing::kKeyMaterialLength);
  auto s2c = ByteSpan(km).subspan(framing::kKeyMaterialLength);
  // Bytes 0-71 protect the client-to-server direction, 72-143 the other.
  enc = std::make_unique<framing::Encoder>(framing::newEncoder(isServer ? s2c : c2s));
  dec = std::make_unique<framing::Decoder>(framing::newDecoder(isServer ? c2s : s2c));
  platform::crypto::wipe(km);
}

Status Zarn4Conn::takePackets(ByteSpan region, std::span<const framing::DecodedFrame> frames, bool isServer,
                              WeightedDist& lenDist, WeightedDist* iatDist,
                              const std::function<void(ByteSpan)>& onPayload) {
  for (const auto& f : frames) {
    auto pkt = TRY(framing::parsePacket(region.subspan(f.offset, f.length)));
    if (pkt.type == kPacketTypePayload) {
      if (!pkt.payload.empty()) onPayload(pkt.payload);
    } else if (pkt.type == kPacketTypePrngSeed && !isServer && pkt.payload.size() == drbg::kSeedLength) {
      auto seed = drbg::seedFromBytes(pkt.payload);
      lenDist.reset(*seed);
      if (iatDist) iatDist->reset(iatSeedFrom(*seed));
    }
  }
  return {};
}

void Zarn4Conn::setKeys(ByteSpan keySeed) { makeCodecs(keySeed, isServer_, encoder_, decoder_); }

Status Zarn4Conn::clientHandshake(const ClientArgs& args) {
  if (isServer_) return fail("clientHandshake called on server connection");
  handshake::ClientHandshake hs(args.nodeID, args.publicKey, args.sessionKey);
  Bytes msg = TRY(hs.generateHandshake());
  TRY(inner_->write(msg));

  for (;;) {
    TRY(readHandshakeBytes());
    auto r = hs.parseServerHandshake(received());
    if (!r) {
      if (handshake::isNotFoundYet(r.error())) continue;
      return fail(r.error());
    }
    // What follows the server's message (the seed frame, maybe data) is for the decoder.
    rd_->start += r->length;
    decodeFirst_ = rd_->start < rd_->end;
    setKeys(r->keySeed);
    return {};
  }
}

Result<std::size_t> Zarn4Conn::readHandshakeBytes() {
  std::size_t room = std::min(kMaxHandshakeRead, kRecvCapacity - rd_->end);
  // The parsers give up once 8192 bytes are buffered, so this cannot be reached.
  if (room == 0) return fail(base::Error("zarn4: handshake buffer full", base::ErrorKind::protocol));
  std::size_t n = TRY(inner_->read({rd_->buf.get() + rd_->end, room}));
  rd_->end += n;
  return n;
}

Status Zarn4Conn::serverHandshake(const ServerContext& ctx, const skeld::Keypair& sessionKey) {
  if (!isServer_) return fail("serverHandshake called on client connection");
  handshake::ServerHandshake hs(ctx.nodeID, ctx.identityKey, sessionKey);
  TRY(inner_->setDeadline(base::deadlineIn(kServerHandshakeTimeout)));

  skeld::KeySeed keySeed;
  for (;;) {
    TRY(readHandshakeBytes());
    auto r = hs.parseClientHandshake(*ctx.replayFilter, received());
    if (!r) {
      if (handshake::isNotFoundYet(r.error())) continue;
      return fail(r.error());
    }
    keySeed = *r;
    break;
  }
  rd_->start = rd_->end = 0;
  TRY(inner_->setDeadline(base::kNoDeadline));
  setKeys(keySeed);

  // The reply and the bridge's length seed leave together in one write.
  Bytes reply = TRY(hs.generateHandshake());
  TRY(makePacket(reply, kPacketTypePrngSeed, ctx.lenSeed.bytes, 0));
  return inner_->write(reply);
}

void Zarn4Conn::closeAfterDelay(base::Deadline acceptedAt, int closeDelay) {
  auto deadline = acceptedAt + std::chrono::seconds(closeDelay) + kServerHandshakeTimeout;
  if (base::Clock::now() < deadline && inner_->setReadDeadline(deadline)) {
    // Say nothing and keep reading, so that the close tells a prober nothing either.
    Bytes sink(kMaxHandshakeRead);
    while (inner_->read(sink)) {
    }
  }
  (void)inner_->close();
}

Status Zarn4Conn::makePacket(Bytes& out, std::uint8_t type, ByteSpan payload, std::size_t padLen) {
  if (&out != &burst_) return framing::makePacket(*encoder_, out, type, payload, padLen);
  return framing::appendPacket(*encoder_, out, type, payload, padLen, unsealed_);
}

void Zarn4Conn::sealBurst() {
  encoder_->sealAll(burst_, unsealed_);
  unsealed_.clear();
}

Zarn4Conn::Padding Zarn4Conn::paddingFor(std::size_t tail, std::size_t target) {
  std::size_t padLen = target >= tail ? target - tail : kMaxFrameLength - tail + target;
  if (padLen > kMinFrameLength) return {1, {padLen - kMinFrameLength, 0}};
  // Too small for one frame: a full one, then one just past the target.
  if (padLen > 0) return {2, {kMaxPacketPayload, padLen}};
  return {};
}

Status Zarn4Conn::padBurst(Bytes& burst, std::size_t start, std::size_t target) {
  if (&burst == &burst_) return padUnsealed(*encoder_, burst, start, target, unsealed_);
  const Padding p = paddingFor((burst.size() - start) % kMaxFrameLength, target);
  for (std::size_t i = 0; i < p.count; ++i) {
    TRY(makePacket(burst, kPacketTypePayload, {}, p.lengths[i]));
  }
  return {};
}

Status Zarn4Conn::padUnsealed(framing::Encoder& enc, Bytes& burst, std::size_t start, std::size_t target,
                              std::vector<framing::UnsealedFrame>& unsealed) {
  const Padding p = paddingFor((burst.size() - start) % kMaxFrameLength, target);
  for (std::size_t i = 0; i < p.count; ++i) {
    TRY(framing::appendPacket(enc, burst, kPacketTypePayload, {}, p.lengths[i], unsealed));
  }
  return {};
}

Result<std::size_t> Zarn4Conn::nextChunk(int iatMode, WeightedDist& lenDist, framing::Encoder& enc,
                                         Bytes& burst, std::size_t off,
                                         std::vector<framing::UnsealedFrame>& unsealed) {
  if (iatMode == 1) return std::min(kMaxFrameLength, burst.size() - off);
  for (int zeros = 0;;) {
    std::size_t target = static_cast<std::size_t>(lenDist.sample());
    std::size_t have = burst.size() - off;
    if (have < target) {
      TRY(padUnsealed(enc, burst, off, target, unsealed));
      if (burst.size() - off != target) continue;
    }
    if (target == 0) {
      if (++zeros < kMaxZeroTargets) continue;
      target = std::min(kMaxFrameLength, have);
    }
    return target;
  }
}

Result<std::size_t> Zarn4Conn::frameAtOnce(Wire& w, ByteSpan buf,
                                           std::vector<framing::UnsealedFrame>& unsealed) {
  if (w.capacity < wireSizeFor(buf.size())) {
    w.capacity = wireSizeFor(buf.size());
    w.data = std::make_unique_for_overwrite<std::uint8_t[]>(w.capacity);
  }
  return layOut(*encoder_, *lenDist_, base::MutByteSpan(w.data.get(), w.capacity), buf, unsealed);
}

std::size_t Zarn4Conn::wireSizeFor(std::size_t n) {
  return ((n + kMaxPacketPayload - 1) / kMaxPacketPayload + 2) * kMaxFrameLength;
}

Result<std::size_t> Zarn4Conn::layOut(framing::Encoder& enc, WeightedDist& lenDist, base::MutByteSpan wire,
                                      ByteSpan buf, std::vector<framing::UnsealedFrame>& unsealed) {
  unsealed.clear();
  std::size_t len = 0;
  auto place = [&](ByteSpan data, std::size_t padLen) -> Status {
    unsealed.push_back(TRY(framing::placePacketAt(enc, wire, len, kPacketTypePayload, data, padLen)));
    len += kMinFrameLength + data.size() + padLen;
    return {};
  };
  for (std::size_t off = 0; off < buf.size(); off += kMaxPacketPayload) {
    TRY(place(buf.subspan(off, std::min(kMaxPacketPayload, buf.size() - off)), 0));
  }
  const Padding pad = paddingFor(len % kMaxFrameLength, static_cast<std::size_t>(lenDist.sample()));
  for (std::size_t i = 0; i < pad.count; ++i) TRY(place({}, pad.lengths[i]));
  return len;
}

Status Zarn4Conn::writeAtOnce(ByteSpan buf) {
  if (sender_) {
    bool retired = false;
    {
      std::lock_guard lk(sender_->mu);
      retired = sender_->retired;
    }
    if (retired) {
      sender_->sealer.join();
      sender_->sender.join();
      std::lock_guard lk(sendMu_);
      wire_ = std::move(sender_->wires[0]);
      sender_.reset();
    }
  }
  if (buf.size() <= kMaxQueuedWrite) {
    if (!sender_ && buf.size() >= kBulkWrite && !closed_.isSet() &&
        base::Clock::now() >= sendAheadRetry_) {
      startSendAhead();
    }
    if (sender_) return sendAhead(buf);
  } else {
    // Larger writes return only once they are out, as a socket's do once its buffer holds them.
    TRY(flushSends());
  }
  std::size_t len = TRY(frameAtOnce(wire_, buf, unsealed_));
  encoder_->sealAll({wire_.data.get(), len}, unsealed_);
  unsealed_.clear();
  return inner_->write(ByteSpan(wire_.data.get(), len));
}

void Zarn4Conn::startSendAhead() {
  auto slot = PipelineSlot::take();
  if (!slot) return;
  auto s = std::make_unique<SendAhead>();
  s->slot = std::move(slot);
  s->wires[0] = std::move(wire_);
  std::lock_guard lk(sendMu_);
  sender_ = std::move(s);
  SendAhead& a = *sender_;
  if (spawnBoth([this] { sealLoop(); }, [this] { sendLoop(); }, a.sealer, a.sender, [&] {
        std::lock_guard lk2(a.mu);
        a.retired = true;
        a.wakeAll();
      })) {
    return;
  }
  wire_ = std::move(sender_->wires[0]);
  sender_.reset();
  sendAheadRetry_ = base::deadlineIn(kAheadIdle);  // at a task limit, not every write
}

Status Zarn4Conn::sendAhead(ByteSpan buf) {
  SendAhead& s = *sender_;
  const int i = s.fillAt;  // only the writer moves it
  {
    std::unique_lock lk(s.mu);
    s.freed.wait(lk, [&] { return s.state[i] == SendAhead::Slot::free || s.closed || s.err; });
    if (s.err) return fail(*s.err);
    if (s.closed) return fail(base::Error::closed());
  }
  Wire& w = s.wires[i];
  std::size_t len = TRY(frameAtOnce(w, buf, s.unsealed[i]));
  std::unique_lock lk(s.mu);
  if (s.err) return fail(*s.err);
  if (s.closed) return fail(base::Error::closed());
  if (s.retired) {
    // The threads ended meanwhile, with every burst out, so this one may go from here.
    lk.unlock();
    encoder_->sealAll({w.data.get(), len}, s.unsealed[i]);
    return inner_->write(ByteSpan(w.data.get(), len));
  }
  s.lengths[i] = len;
  ++s.inFlight;
  s.pass(s.fillAt, SendAhead::Slot::framed, s.framed);
  return {};
}

void Zarn4Conn::sealLoop() {
  SendAhead& s = *sender_;
  std::unique_lock lk(s.mu);
  for (;;) {
    const int i = s.sealAt;
    auto ready = [&] { return s.state[i] == SendAhead::Slot::framed || s.closed || s.retired; };
    if (!s.framed.wait_for(lk, kAheadIdle, ready)) {
      if (s.inFlight > 0) continue;
      s.retired = true;
      s.wakeAll();
      return;
    }
    // A burst a write has taken is sealed even after a close, for the sender to try.
    if (s.state[i] != SendAhead::Slot::framed) return;
    lk.unlock();
    encoder_->sealAll({s.wires[i].data.get(), s.lengths[i]}, s.unsealed[i]);
    lk.lock();
    s.pass(s.sealAt, SendAhead::Slot::sealed, s.sealed);
  }
}

void Zarn4Conn::sendLoop() {
  SendAhead& s = *sender_;
  std::unique_lock lk(s.mu);
  for (;;) {
    const int i = s.sendAt;
    s.sealed.wait(lk, [&] {
      return s.state[i] == SendAhead::Slot::sealed || (s.inFlight == 0 && (s.closed || s.retired));
    });
    if (s.state[i] != SendAhead::Slot::sealed) return;
    lk.unlock();
    Status st;
    if (!s.err) st = inner_->write(ByteSpan(s.wires[i].data.get(), s.lengths[i]));
    lk.lock();
    if (!st && !s.err) s.err = st.error();
    --s.inFlight;
    // Wakes the writer, and a flush or close waiting for the queue.
    s.pass(s.sendAt, SendAhead::Slot::free, s.freed);
  }
}

Status Zarn4Conn::flushSends() {
  if (!sender_) return {};
  SendAhead& s = *sender_;
  std::unique_lock lk(s.mu);
  s.freed.wait(lk, [&] { return s.inFlight == 0; });
  if (s.err) return fail(*s.err);
  return {};
}

Status Zarn4Conn::closeWrite() {
  // What the writes took goes out before the end of the stream.
  TRY(flushSends());
  return inner_->closeWrite();
}

Status Zarn4Conn::write(ByteSpan buf) {
  if (!encoder_) return fail("zarn4: write before the handshake");
  if (iatMode_ == 0) return writeAtOnce(buf);
  burst_.clear();
  unsealed_.clear();
  burst_.reserve((buf.size() / kMaxPacketPayload + 3) * kMaxFrameLength);
  for (std::size_t off = 0; off < buf.size(); off += kMaxPacketPayload) {
    TRY(makePacket(burst_, kPacketTypePayload,
                   buf.subspan(off, std::min(kMaxPacketPayload, buf.size() - off)), 0));
  }
  if (iatMode_ != 2) TRY(padBurst(burst_, static_cast<std::size_t>(lenDist_->sample())));

  // Timed writes: the unsent part of the burst is [off, size).
  std::size_t off = 0;
  while (off < burst_.size()) {
    const std::size_t chunk = TRY(nextChunk(iatMode_, *lenDist_, *encoder_, burst_, off, unsealed_));
    auto delay = static_cast<int>(iatDist_->sample()) * kDelayUnit;
    sealBurst();
    TRY(inner_->write(ByteSpan(burst_).subspan(off, chunk)));
    off += chunk;
    if (delay.count() > 0) closed_.waitFor(delay);
  }
  return {};
}

Status Zarn4Conn::fill(Batch& b, Batch& prev, std::size_t& reads) {
  // The undecoded bytes (less than one frame) go to the front and the reads behind them.
  const std::size_t have = prev.end - prev.start;
  if (&b != &prev || prev.start > 0) std::memmove(b.buf.get(), prev.buf.get() + prev.start, have);
  b.start = 0;
  b.end = have;
  b.midFrame = prev.midFrame;
  b.retired = false;
  reads = 0;
  std::size_t room = std::min(kReadBufferSize, kRecvCapacity - b.end);
  auto n = inner_->read({b.buf.get() + b.end, room});
  if (n) {
    b.end += *n;
    ++reads;
  }
  while (n && reads < kReadAhead && kRecvCapacity - b.end >= kReadBufferSize) {
    auto more = inner_->tryRead({b.buf.get() + b.end, kReadBufferSize});
    if (more && *more == 0) break;
    if (more) {
      b.end += *more;
      ++reads;
    } else {
      n = fail(more.error());
    }
  }
  scanFrames(b);
  if (n) return {};
  // A stream that ends inside a frame was cut short, which is not an orderly end.
  if (n.error().isEof() && b.midFrame) return fail(base::Error::unexpectedEof());
  return fail(n.error());
}

void Zarn4Conn::scanFrames(Batch& b) {
  b.payload.clear();
  b.next = b.offset = 0;
  b.err.reset();
  b.scanErr.reset();
  b.scanBase = b.start;
  b.scanned.boxes.clear();
  // Nothing new: a frame whose length alone arrived is still pending in the decoder.
  if (b.start == b.end) return;
  std::size_t consumed = 0;
  Status st = decoder_->scan(b.undecoded(), consumed, b.scanned);
  b.start += consumed;
  b.midFrame = !st && framing::isAgain(st.error());
  if (!st && !b.midFrame) b.scanErr = st.error();
}

void Zarn4Conn::openFrames(Batch& b) {
  const base::MutByteSpan at(b.buf.get() + b.scanBase, b.start - b.scanBase);
  Status st = decoder_->open(at, b.scanned, decodedFrames_);
  Status packets = takePackets(at, decodedFrames_, isServer_, *lenDist_, iatDist_.get(), [&](ByteSpan payload) {
    b.payload.push_back({static_cast<std::size_t>(payload.data() - b.buf.get()), payload.size()});
  });
  if (!packets) st = packets;
  // A network error takes precedence; the frames that came before it are opened already.
  if (!b.received) b.err = b.received.error();
  else if (!st) b.err = st.error();
  else b.err = b.scanErr;
}

void Zarn4Conn::startReadAhead() {
  auto slot = PipelineSlot::take();
  if (!slot) return;
  auto a = std::make_unique<ReadAhead>();
  a->slot = std::move(slot);
  a->last = rd_.get();
  for (auto& b : a->batches) b = std::make_unique<Batch>();
  std::lock_guard lk(readMu_);
  if (closed_.isSet()) return;
  a->deadline = readDeadline_;
  // The reader's reads wait for data; a caller's deadline bounds the caller's wait instead.
  if (!inner_->setReadDeadline(base::kNoDeadline)) return;
  ahead_ = std::move(a);
  ReadAhead& r = *ahead_;
  if (spawnBoth([this] { openLoop(); }, [this] { readAheadLoop(); }, r.opener, r.reader, [&] {
        std::lock_guard lk2(r.mu);
        r.closed = true;
        r.wakeAll();
      })) {
    return;
  }
  ahead_.reset();
  (void)inner_->setReadDeadline(readDeadline_);
  readAheadRetry_ = base::deadlineIn(kAheadIdle);  // at a task limit, not every read
}

void Zarn4Conn::readAheadLoop() {
  ReadAhead& a = *ahead_;
  for (;;) {
    const int i = a.fillAt;
    {
      std::unique_lock lk(a.mu);
      a.freed.wait(lk, [&] { return a.state[i] == ReadAhead::Slot::free || a.closed; });
      if (a.closed) return;
    }
    Batch& b = *a.batches[i];
    bool end = false;
    for (;;) {
      std::size_t reads = 0;
      (void)inner_->setReadDeadline(base::deadlineIn(kAheadIdle));
      b.received = fill(b, *a.last, reads);
      a.last = &b;
      end = !b.received || b.scanErr;
      if (!b.received && b.received.error().isTimeout() && reads == 0) {
        // Idle: the stream goes back to the callers, with the undecoded tail.
        b.retired = true;
      }
      if (end || !b.scanned.boxes.empty()) break;
      // Not one whole frame yet: b is refilled behind its own tail.
    }
    std::lock_guard lk(a.mu);
    a.pass(a.fillAt, ReadAhead::Slot::scanned, a.scanned);
    if (end) return;
  }
}

void Zarn4Conn::openLoop() {
  ReadAhead& a = *ahead_;
  for (;;) {
    const int i = a.openAt;
    {
      std::unique_lock lk(a.mu);
      a.scanned.wait(lk, [&] { return a.state[i] == ReadAhead::Slot::scanned || a.closed; });
      if (a.state[i] != ReadAhead::Slot::scanned) return;
    }
    Batch& b = *a.batches[i];
    if (!b.retired) openFrames(b);
    const bool end = b.retired || b.err;
    std::lock_guard lk(a.mu);
    a.pass(a.openAt, ReadAhead::Slot::opened, a.opened);
    if (end) return;
  }
}

Status Zarn4Conn::takeBatch() {
  ReadAhead& a = *ahead_;
  {
    const int i = a.takeAt;
    std::unique_lock lk(a.mu);
    for (;;) {
      if (a.closed) return fail(base::Error::closed());
      // As on a socket, a deadline that has passed fails the call even when data is waiting.
      const bool timed = base::hasDeadline(a.deadline);
      if (timed && base::Clock::now() >= a.deadline) return fail(base::Error::timeout());
      if (a.state[i] == ReadAhead::Slot::opened) break;
      if (timed) {
        a.opened.wait_until(lk, a.deadline);
      } else {
        a.opened.wait(lk);
      }
    }
    // The drained batch takes this one's place, for the reader to refill.
    std::swap(rd_, a.batches[i]);
    a.pass(a.takeAt, ReadAhead::Slot::free, a.freed);
  }
  if (rd_->err) readErr_ = rd_->err;
  if (rd_->retired) {
    a.reader.join();
    a.opener.join();
    std::lock_guard lk(readMu_);
    (void)inner_->setReadDeadline(readDeadline_);
    ahead_.reset();
    rd_->retired = false;
  }
  return {};
}

Status Zarn4Conn::nextBatch() {
  while (rd_->drained()) {
    if (readErr_) return fail(*readErr_);
    if (ahead_) {
      TRY(takeBatch());
      continue;
    }
    std::size_t reads = 0;
    if (decodeFirst_) {
      // Frames that arrived with the server's reply are decoded before the socket is asked
      // for more, which might never come if the peer is waiting for us.
      decodeFirst_ = false;
      scanFrames(*rd_);
      rd_->received = {};
    } else {
      rd_->received = fill(*rd_, *rd_, reads);
    }
    openFrames(*rd_);
    if (rd_->err) readErr_ = rd_->err;
    // A batch cut short by the limit rather than by the socket running dry: the stream
    // outpaces this thread.
    else if (reads == kReadAhead && base::Clock::now() >= readAheadRetry_) startReadAhead();
  }
  return {};
}

Result<std::size_t> Zarn4Conn::read(base::MutByteSpan buf) {
  if (buf.empty()) return 0;
  if (!decoder_) return fail("zarn4: read before the handshake");
  if (rd_->drained()) TRY(nextBatch());
  Batch& b = *rd_;
  std::size_t n = 0;
  while (n < buf.size() && b.next < b.payload.size()) {
    const Piece& p = b.payload[b.next];
    std::size_t take = std::min(p.length - b.offset, buf.size() - n);
    std::memcpy(buf.data() + n, b.buf.get() + p.offset + b.offset, take);
    n += take;
    b.offset += take;
    if (b.offset == p.length) {
      ++b.next;
      b.offset = 0;
    }
  }
  return n;
}

Status Zarn4Conn::setReadDeadline(base::Deadline d) {
  std::lock_guard lk(readMu_);
  readDeadline_ = d;
  if (!ahead_) return inner_->setReadDeadline(d);
  std::lock_guard lk2(ahead_->mu);
  ahead_->deadline = d;
  ahead_->wakeAll();
  return {};
}

Status Zarn4Conn::close() {
  closed_.set();
  {
    std::lock_guard lk(readMu_);
    if (ahead_) {
      std::lock_guard lk2(ahead_->mu);
      ahead_->closed = true;
      ahead_->wakeAll();
    }
  }
  {
    std::lock_guard lk(sendMu_);
    if (sender_) {
      // A burst a write has taken may still go out, as from a socket's buffer, but not for long.
      std::unique_lock lk2(sender_->mu);
      sender_->closed = true;
      sender_->wakeAll();
      if (sender_->inFlight > 0) {
        (void)inner_->setWriteDeadline(base::deadlineIn(kCloseFlush));
        sender_->freed.wait(lk2, [&] { return sender_->inFlight == 0; });
      }
    }
  }
  return inner_->close();
}

Zarn4Conn::~Zarn4Conn() {
  if (!sender_ && !ahead_) return;
  // Their threads may wait on the socket.
  (void)inner_->close();
  if (sender_) {
    {
      std::lock_guard lk(sender_->mu);
      sender_->closed = true;
      sender_->wakeAll();
    }
    if (sender_->sealer.joinable()) sender_->sealer.join();
    if (sender_->sender.joinable()) sender_->sender.join();
  }
  if (ahead_) {
    {
      std::lock_guard lk(ahead_->mu);
      ahead_->closed = true;
      ahead_->wakeAll();
    }
    if (ahead_->reader.joinable()) ahead_->reader.join();
    if (ahead_->opener.joinable()) ahead_->opener.join();
  }
}

Status Zarn4Conn::setWriteDeadline(base::Deadline) { return fail(notSupported("setWriteDeadline")); }
Status Zarn4Conn::setDeadline(base::Deadline) { return fail(notSupported("setDeadline")); }

}  // namespace zarn4::transports::zarn4
