// Throughput of the zarn4 wire layer against the raw primitives it is built on, measured in
// the same run: frames against bare secretbox on the same buffers, the server's handshake
// computation against one X25519 multiplication.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "zarn4/common/replayfilter/replayfilter.hpp"
#include "zarn4/common/skeld/skeld.hpp"
#include "zarn4/transports/zarn4/framing/framing.hpp"
#include "zarn4/transports/zarn4/handshake/handshake.hpp"

namespace {

namespace framing = zarn4::transports::zarn4::framing;
namespace handshake = zarn4::transports::zarn4::handshake;
namespace skeld = zarn4::common::skeld;
using zarn4::common::replayfilter::ReplayFilter;

// Best of a few alternating runs of each, so both see the same machine state.
template <class A, class B>
double ratioOfTimes(A&& slow, B&& fast, int iters) {
  using Clock = std::chrono::steady_clock;
  double bestA = 1e30, bestB = 1e30;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < iters; ++i) slow();
    auto t1 = Clock::now();
    for (int i = 0; i < iters; ++i) fast();
    auto t2 = Clock::now();
    bestA = std::min(bestA, std::chrono::duration<double>(t1 - t0).count());
    bestB = std::min(bestB, std::chrono::duration<double>(t2 - t1).count());
  }
  return bestB / bestA;  // the fraction of the raw speed that `slow` reaches
}

void BM_FrameEncodeDecode1430(benchmark::State& state) {
  std::array<std::uint8_t, framing::kKeyMaterialLength> key;
  std::iota(key.begin(), key.end(), std::uint8_t{1});
  framing::Encoder enc = framing::newEncoder(key);
  framing::Decoder dec = framing::newDecoder(key);
  std::vector<std::uint8_t> payload(framing::kMaximumFramePayloadLength, 0x5a);
  std::vector<std::uint8_t> wire(framing::kMaximumSegmentLength);
  std::vector<std::uint8_t> out(framing::kMaximumFramePayloadLength);

  auto frameOp = [&] {
    auto n = enc.encode(wire, payload);
    base::ByteReader in(base::ByteSpan(wire).first(*n));
    auto m = dec.decode(out, in);
    if (!m) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  };
  std::uint8_t nonce[crypto_secretbox_NONCEBYTES] = {};
  auto rawOp = [&] {
    sodium_increment(nonce, sizeof nonce);
    crypto_secretbox_easy(wire.data() + 2, payload.data(), payload.size(), nonce, key.data());
    if (crypto_secretbox_open_easy(out.data(), wire.data() + 2, payload.size() + 16, nonce,
                                   key.data()) != 0) {
      state.SkipWithError("raw open failed");
    }
    benchmark::DoNotOptimize(out.data());
  };

  for (auto _ : state) frameOp();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.counters["vs_secretbox"] = ratioOfTimes(frameOp, rawOp, 20000);
}
BENCHMARK(BM_FrameEncodeDecode1430);

// A burst of full frames sealed together (sealAll, on the shared pool when large enough)
// against the same frames sealed one by one on one thread: the gain of the pool.
void BM_SealBurst(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  std::array<std::uint8_t, framing::kKeyMaterialLength> key;
  std::iota(key.begin(), key.end(), std::uint8_t{1});
  framing::Encoder enc = framing::newEncoder(key);
  std::vector<std::uint8_t> wire(frames * framing::kMaximumSegmentLength, 0x5a);
  std::vector<framing::UnsealedFrame> unsealed;
  for (std::size_t i = 0; i < frames; ++i) {
    unsealed.push_back(*enc.reserve(wire, i * framing::kMaximumSegmentLength,
                                    framing::kMaximumFramePayloadLength));
  }
  auto together = [&] { enc.sealAll(wire, unsealed); };
  auto alone = [&] {
    for (const auto& f : unsealed) enc.seal(wire, f);
  };
  for (auto _ : state) {
    together();
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames *
                                                    framing::kMaximumFramePayloadLength));
  state.counters["vs_one_thread"] = 1 / ratioOfTimes(alone, together, 200);
}
BENCHMARK(BM_SealBurst)->Arg(8)->Arg(16)->Arg(183)->UseRealTime();

// One network read's worth of full frames opened in place together against decode() of
// each into a separate buffer on one thread.
void BM_OpenBurst(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  std::array<std::uint8_t, framing::kKeyMaterialLength> key;
  std::iota(key.begin(), key.end(), std::uint8_t{1});
  framing::Encoder enc = framing::newEncoder(key);
  std::vector<std::uint8_t> payload(framing::kMaximumFramePayloadLength, 0x5a);
  // Decoders only move forward, so every run decodes a fresh copy of a long stream.
  const std::size_t streamFrames = 1 << 14;
  std::vector<std::uint8_t> stream(streamFrames * framing::kMaximumSegmentLength);
  for (std::size_t i = 0; i < streamFrames; ++i) {
    (void)enc.encode(base::MutByteSpan(stream).subspan(i * framing::kMaximumSegmentLength),
                     payload);
  }
  const std::size_t burst = frames * framing::kMaximumSegmentLength;
  std::vector<std::uint8_t> buf(burst), out(framing::kMaximumFramePayloadLength);
  std::vector<framing::DecodedFrame> decoded;
  framing::Decoder together_ = framing::newDecoder(key), alone_ = framing::newDecoder(key);
  std::size_t atT = 0, atA = 0;
  auto refill = [&](framing::Decoder& d, std::size_t& at) {
    if (at + burst > stream.size()) {
      d = framing::newDecoder(key);
      at = 0;
    }
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), burst, buf.begin());
    at += burst;
  };
  auto together = [&] {
    refill(together_, atT);
    std::size_t consumed = 0;
    if (!together_.decodeInPlace(buf, consumed, decoded)) state.SkipWithError("decode failed");
  };
  auto alone = [&] {
    refill(alone_, atA);
    base::ByteReader in(buf);
    while (!in.empty()) {
      if (!alone_.decode(out, in)) state.SkipWithError("decode failed");
    }
  };
  for (auto _ : state) together();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames *
                                                    framing::kMaximumFramePayloadLength));
  state.counters["vs_one_thread"] = 1 / ratioOfTimes(alone, together, 2000);
}
BENCHMARK(BM_OpenBurst)->Arg(4)->Arg(8)->Arg(16)->UseRealTime();

// The bridge's work per accepted connection once the client's bytes are in: its session key
// pair (with a representative), finding and checking the mark and MAC (three hours), the
// replay filter, ServerHandshake, and the reply. The key pair alone is measured below.
void BM_ServerHandshake(benchmark::State& state) {
  auto id = skeld::NewNodeID(base::Bytes(20, 7));
  auto identity = skeld::NewKeypair(false);
  auto clientKey = skeld::NewKeypair(true);
  if (!id || !identity || !clientKey) return state.SkipWithError("keys");

  // Distinct messages (fresh padding, so fresh MACs) of the usual random lengths.
  handshake::ClientHandshake client(*id, identity->publicKey(), *clientKey);
  std::vector<base::Bytes> msgs;
  for (int i = 0; i < 2048; ++i) msgs.push_back(*client.generateHandshake());
  std::size_t next = 0;
  auto filter = std::make_unique<ReplayFilter>(1, 2, std::chrono::hours(3));

  auto serverOp = [&] {
    if (next == msgs.size()) {
      next = 0;
      filter = std::make_unique<ReplayFilter>(next + 1, 2, std::chrono::hours(3));
    }
    auto serverKey = skeld::NewKeypair(true);
    if (!serverKey) return state.SkipWithError("session key");
    handshake::ServerHandshake server(*id, *identity, *serverKey);
    auto seed = server.parseClientHandshake(*filter, msgs[next++]);
    if (!seed) return state.SkipWithError(seed.error().text().c_str());
    auto reply = server.generateHandshake();
    benchmark::DoNotOptimize(reply->data());
  };
  platform::crypto::Key32 scalar{}, point{}, out{};
  scalar[0] = 0x48;
  point[0] = 9;
  auto rawOp = [&] {
    if (!platform::crypto::x25519(out, scalar, point)) state.SkipWithError("x25519");
    scalar[1] = out[1];
    benchmark::DoNotOptimize(out.data());
  };

  for (auto _ : state) serverOp();
  state.counters["handshakes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // How many X25519 multiplications one handshake costs (it does two, and the key pair's).
  state.counters["x25519_equiv"] = 1.0 / ratioOfTimes(serverOp, rawOp, 1000);
}
BENCHMARK(BM_ServerHandshake)->UseRealTime();

// The per-connection session key pair with a representative (two tries on average).
void BM_SessionKeypair(benchmark::State& state) {
  platform::crypto::Key32 scalar{}, point{}, out{};
  scalar[0] = 0x48;
  point[0] = 9;
  auto keyOp = [&] {
    auto kp = skeld::NewKeypair(true);
    benchmark::DoNotOptimize(kp);
  };
  auto rawOp = [&] {
    if (!platform::crypto::x25519(out, scalar, point)) state.SkipWithError("x25519");
    scalar[1] = out[1];
    benchmark::DoNotOptimize(out.data());
  };
  for (auto _ : state) keyOp();
  state.counters["x25519_equiv"] = 1.0 / ratioOfTimes(keyOp, rawOp, 1000);
}
BENCHMARK(BM_SessionKeypair)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
