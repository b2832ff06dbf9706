#include "zarn4/transports/zarn4/conn.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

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
// A length distribution may hold 0 with a large weight; an empty chunk sends nothing, so
// after this many zero draws in a row a full-size chunk goes instead.
constexpr int kMaxZeroTargets = 16;

static_assert(kMaxPacketPayload == framing::kMaximumFramePayloadLength - kPacketOverhead);
static_assert(kMinFrameLength == framing::kFrameOverhead + kPacketOverhead);
static_assert(kMaxFrameLength == framing::kMaximumSegmentLength);

base::Error notSupported(std::string_view what) { return base::Error::os(EOPNOTSUPP, what); }

}  // namespace

drbg::Seed iatSeedFrom(const drbg::Seed& lenSeed) {
  auto digest = platform::crypto::sha256(lenSeed.bytes);
  drbg::Seed s;
  std::copy_n(digest.begin(), s.bytes.size(), s.bytes.begin());
  return s;
}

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
      recv_(std::make_unique_for_overwrite<std::uint8_t[]>(kRecvCapacity)) {
  static_assert(kRecvCapacity >= 2 * kMaxHandshakeRead, "a handshake must fit");
}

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

void Zarn4Conn::setKeys(ByteSpan keySeed) {
  Bytes km = skeld::Kdf(keySeed, kKdfLength);
  auto c2s = ByteSpan(km).first(framing::kKeyMaterialLength);
  auto s2c = ByteSpan(km).subspan(framing::kKeyMaterialLength);
  // Bytes 0-71 protect the client-to-server direction, 72-143 the other.
  encoder_ = std::make_unique<framing::Encoder>(framing::newEncoder(isServer_ ? s2c : c2s));
  decoder_ = std::make_unique<framing::Decoder>(framing::newDecoder(isServer_ ? c2s : s2c));
  platform::crypto::wipe(km);
}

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
    recvStart_ += r->length;
    decodeFirst_ = recvStart_ < recvEnd_;
    setKeys(r->keySeed);
    return {};
  }
}

Result<std::size_t> Zarn4Conn::readHandshakeBytes() {
  std::size_t room = std::min(kMaxHandshakeRead, kRecvCapacity - recvEnd_);
  // The parsers give up once 8192 bytes are buffered, so this cannot be reached.
  if (room == 0) return fail(base::Error("zarn4: handshake buffer full", base::ErrorKind::protocol));
  std::size_t n = TRY(inner_->read({recv_.get() + recvEnd_, room}));
  recvEnd_ += n;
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
  recvStart_ = recvEnd_ = 0;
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
  const Padding p = paddingFor((burst.size() - start) % kMaxFrameLength, target);
  for (std::size_t i = 0; i < p.count; ++i) {
    TRY(makePacket(burst, kPacketTypePayload, {}, p.lengths[i]));
  }
  return {};
}

Status Zarn4Conn::writeAtOnce(ByteSpan buf) {
  const std::size_t maxFrames = (buf.size() + kMaxPacketPayload - 1) / kMaxPacketPayload + 2;
  if (wireCapacity_ < maxFrames * kMaxFrameLength) {
    // Not zero-filled: every byte sent is written first.
    wireCapacity_ = maxFrames * kMaxFrameLength;
    wire_ = std::make_unique_for_overwrite<std::uint8_t[]>(wireCapacity_);
  }
  const base::MutByteSpan wire(wire_.get(), wireCapacity_);
  unsealed_.clear();
  std::size_t len = 0;
  auto place = [&](ByteSpan data, std::size_t padLen) -> Status {
    unsealed_.push_back(
        TRY(framing::placePacketAt(*encoder_, wire, len, kPacketTypePayload, data, padLen)));
    len += kMinFrameLength + data.size() + padLen;
    return {};
  };
  for (std::size_t off = 0; off < buf.size(); off += kMaxPacketPayload) {
    TRY(place(buf.subspan(off, std::min(kMaxPacketPayload, buf.size() - off)), 0));
  }
  const Padding pad =
      paddingFor(len % kMaxFrameLength, static_cast<std::size_t>(lenDist_->sample()));
  for (std::size_t i = 0; i < pad.count; ++i) TRY(place({}, pad.lengths[i]));
  encoder_->sealAll(wire, unsealed_);
  unsealed_.clear();
  return inner_->write(ByteSpan(wire_.get(), len));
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
    std::size_t chunk = 0;
    if (iatMode_ == 1) {
      chunk = std::min(kMaxFrameLength, burst_.size() - off);
    } else {
      for (int zeros = 0;;) {
        std::size_t target = static_cast<std::size_t>(lenDist_->sample());
        std::size_t have = burst_.size() - off;
        if (have < target) {
          TRY(padBurst(burst_, off, target));
          if (burst_.size() - off != target) continue;
        }
        if (target == 0) {
          if (++zeros < kMaxZeroTargets) continue;
          target = std::min(kMaxFrameLength, have);
        }
        chunk = target;
        break;
      }
    }
    auto delay = static_cast<int>(iatDist_->sample()) * kDelayUnit;
    sealBurst();
    TRY(inner_->write(ByteSpan(burst_).subspan(off, chunk)));
    off += chunk;
    if (delay.count() > 0) closed_.waitFor(delay);
  }
  return {};
}

Status Zarn4Conn::readPackets() {
  if (decodeFirst_) {
    // Frames that arrived with the server's reply are decoded before the socket is asked
    // for more, which might never come if the peer is waiting for us.
    decodeFirst_ = false;
    return decodeFrames();
  }
  // Keep the undecoded bytes (less than one frame) at the front and read behind them.
  std::size_t have = recvEnd_ - recvStart_;
  if (recvStart_ > 0) {
    std::memmove(recv_.get(), recv_.get() + recvStart_, have);
    recvStart_ = 0;
    recvEnd_ = have;
  }
  std::size_t room = std::min(kReadBufferSize, kRecvCapacity - recvEnd_);
  auto n = inner_->read({recv_.get() + recvEnd_, room});
  if (n) recvEnd_ += *n;
  for (std::size_t reads = 1; n && reads < kReadAhead && kRecvCapacity - recvEnd_ >= kReadBufferSize;
       ++reads) {
    auto more = inner_->tryRead({recv_.get() + recvEnd_, kReadBufferSize});
    if (more && *more == 0) break;
    if (more) recvEnd_ += *more;
    else n = fail(more.error());
  }
  auto st = decodeFrames();
  // A network error takes precedence; the frames that came before it are decoded already.
  if (!n) {
    // A stream that ends inside a frame was cut short, which is not an orderly end.
    if (n.error().isEof() && midFrame_) return fail(base::Error::unexpectedEof());
    return fail(n.error());
  }
  return st;
}

Status Zarn4Conn::decodeFrames() {
  // Nothing new: a frame whose length alone arrived is still pending in the decoder.
  if (recvStart_ == recvEnd_) return {};
  std::size_t consumed = 0;
  Status st = decoder_->decodeInPlace(received(), consumed, decodedFrames_);
  for (const auto& f : decodedFrames_) {
    auto pkt = framing::parsePacket(ByteSpan(recv_.get() + recvStart_ + f.offset, f.length));
    if (!pkt) {
      st = fail(pkt.error());
      consumed = f.end;
      break;
    }
    ByteSpan payload = pkt->payload;
    if (pkt->type == kPacketTypePayload) {
      if (!payload.empty()) {
        payload_.push_back({static_cast<std::size_t>(payload.data() - recv_.get()), payload.size()});
      }
    } else if (pkt->type == kPacketTypePrngSeed && !isServer_ && payload.size() == drbg::kSeedLength) {
      auto seed = drbg::seedFromBytes(payload);
      lenDist_->reset(*seed);
      if (iatDist_) iatDist_->reset(iatSeedFrom(*seed));
    }
  }
  recvStart_ += consumed;
  midFrame_ = !st && framing::isAgain(st.error());
  return st;
}

Result<std::size_t> Zarn4Conn::read(base::MutByteSpan buf) {
  if (buf.empty()) return 0;
  if (!decoder_) return fail("zarn4: read before the handshake");
  if (payloadNext_ == payload_.size()) {
    payload_.clear();
    payloadNext_ = payloadOffset_ = 0;
    while (payload_.empty() && !readErr_) {
      auto st = readPackets();
      if (!st && !framing::isAgain(st.error())) readErr_ = st.error();
    }
    if (payload_.empty()) return fail(*readErr_);
  }
  std::size_t n = 0;
  while (n < buf.size() && payloadNext_ < payload_.size()) {
    const Piece& p = payload_[payloadNext_];
    std::size_t take = std::min(p.length - payloadOffset_, buf.size() - n);
    std::memcpy(buf.data() + n, recv_.get() + p.offset + payloadOffset_, take);
    n += take;
    payloadOffset_ += take;
    if (payloadOffset_ == p.length) {
      ++payloadNext_;
      payloadOffset_ = 0;
    }
  }
  return n;
}

Status Zarn4Conn::close() {
  closed_.set();
  return inner_->close();
}

Status Zarn4Conn::setWriteDeadline(base::Deadline) { return fail(notSupported("setWriteDeadline")); }
Status Zarn4Conn::setDeadline(base::Deadline) { return fail(notSupported("setDeadline")); }

}  // namespace zarn4::transports::zarn4
