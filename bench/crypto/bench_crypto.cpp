// Key-pair generation against the raw libsodium base multiplication, measured in the same run.
// An Elligator key pair needs two rounds on average, so the bound is half the rate of plain
// X25519 base multiplications; "vs_bound" is the fraction of that bound reached.

#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/crypto/crypto.hpp"
#include "zarn4/common/skeld/skeld.hpp"
#include "zarn4/internal/x25519ell2/x25519ell2.hpp"

namespace {

namespace crypto = platform::crypto;
namespace skeld = zarn4::common::skeld;
namespace ell2 = zarn4::internal::x25519ell2;
using Clock = std::chrono::steady_clock;

// Base multiplications per second, timed over a fixed batch right before the caller's loop.
double baseMultRate() {
  crypto::Key32 k, out;
  crypto::randomBytes(k);
  constexpr int kBatch = 4000;
  const auto start = Clock::now();
  for (int i = 0; i < kBatch; ++i) {
    k[i % 32] ^= out[0];
    crypto::x25519Base(out, k);
    benchmark::DoNotOptimize(out);
  }
  return kBatch / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_X25519Base(benchmark::State& state) {
  crypto::Key32 k, out{};
  crypto::randomBytes(k);
  for (auto _ : state) {
    k[0] ^= out[1];
    crypto::x25519Base(out, k);
    benchmark::DoNotOptimize(out);
  }
  state.counters["per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X25519Base);

void BM_NewKeypairElligator(benchmark::State& state) {
  const double raw = baseMultRate();
  const auto start = Clock::now();
  for (auto _ : state) {
    auto kp = skeld::NewKeypair(true);
    benchmark::DoNotOptimize(kp);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) / secs;
  state.counters["per_s"] = rate;
  state.counters["raw_base_per_s"] = raw;
  state.counters["vs_bound"] = rate / (raw / 2);
}
BENCHMARK(BM_NewKeypairElligator);

void BM_NewKeypairPlain(benchmark::State& state) {
  const double raw = baseMultRate();
  const auto start = Clock::now();
  for (auto _ : state) {
    auto kp = skeld::NewKeypair(false);
    benchmark::DoNotOptimize(kp);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["vs_raw"] = static_cast<double>(state.iterations()) / secs / raw;
}
BENCHMARK(BM_NewKeypairPlain);

// One attempt, whether or not the key has a representative, against one base multiplication.
void BM_ScalarBaseMult(benchmark::State& state) {
  const double raw = baseMultRate();
  ell2::Bytes32 key, pub, repr;
  crypto::randomBytes(key);
  const auto start = Clock::now();
  for (auto _ : state) {
    key[1] ^= static_cast<std::uint8_t>(ell2::ScalarBaseMult(pub, repr, key, key[2]) + repr[3]);
    benchmark::DoNotOptimize(pub);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["vs_raw"] = static_cast<double>(state.iterations()) / secs / raw;
}
BENCHMARK(BM_ScalarBaseMult);

void BM_RepresentativeToPublicKey(benchmark::State& state) {
  const double raw = baseMultRate();
  ell2::Bytes32 repr, pub{};
  crypto::randomBytes(repr);
  const auto start = Clock::now();
  for (auto _ : state) {
    repr[0] ^= pub[0];
    ell2::RepresentativeToPublicKey(pub, repr);
    benchmark::DoNotOptimize(pub);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["vs_raw"] = static_cast<double>(state.iterations()) / secs / raw;
}
BENCHMARK(BM_RepresentativeToPublicKey);

void BM_ServerHandshake(benchmark::State& state) {
  auto id = *skeld::NewKeypair(false);
  auto server = *skeld::NewKeypair(true);
  auto client = *skeld::NewKeypair(true);
  auto node = *skeld::NodeIDFromHex("000102030405060708090a0b0c0d0e0f10111213");
  for (auto _ : state) {
    auto r = skeld::ServerHandshake(client.publicKey(), server, id, node);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ServerHandshake);

}  // namespace

BENCHMARK_MAIN();
