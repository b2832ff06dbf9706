// Throughput of the zarn4 wire layer against the raw primitives it is built on, measured in
// the same run: frames against bare secretbox on the same buffers, the server's handshake
// computation against one X25519 multiplication.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "zarn4/transports/zarn4/framing/framing.hpp"

namespace {

namespace framing = zarn4::transports::zarn4::framing;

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

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
