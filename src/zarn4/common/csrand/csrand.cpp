#include "zarn4/common/csrand/csrand.hpp"

#include <pthread.h>
#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/fatal.hpp"

namespace zarn4::common::csrand {
namespace {

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Fuzz builds draw a fixed stream, started again for every input, so that a finding replays
// from its input alone.
std::atomic<std::uint64_t> fixedDraws{0};

base::Status kernelBytes(base::MutByteSpan out) {
  static constexpr std::uint8_t kKey[crypto_stream_chacha20_ietf_KEYBYTES] = {0x5a};
  std::uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  base::putU64be(nonce, fixedDraws.fetch_add(1));
  crypto_stream_chacha20_ietf(out.data(), out.size(), nonce, kKey);
  return {};
}
#else
// Straight from the kernel: for the keys of the generator below and for large requests.
base::Status kernelBytes(base::MutByteSpan out) {
  std::size_t done = 0;
  // getrandom returns at most 32 MiB per call and may be interrupted; both just loop.
  for (int tries = 0; done < out.size(); ++tries) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR && tries < 1000) continue;
      return base::fail(base::Error::os(errno, "getrandom"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}
#endif

// Each thread draws from a ChaCha20 keystream under a key of its own that the first block of
// every draw replaces, so that memory read later gives away no earlier output; the key comes
// from the kernel again after a while and in a forked child. A bridge asked the kernel four
// times per handshake, a twentieth of its CPU per connection.
constexpr std::size_t kReseedAfter = std::size_t{1} << 20;  // bytes
std::atomic<unsigned> forkGeneration{0};

struct Stream {
  std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> key{};
  std::size_t left = 0;  // output until the next reseed; 0 before the first
  unsigned generation = 0;
  ~Stream() { sodium_memzero(key.data(), key.size()); }
};
thread_local Stream stream;

void onFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

void setUp() {
  static const bool ready = [] {
    if (sodium_init() < 0) base::fatal("libsodium failed to initialise");
    pthread_atfork(nullptr, nullptr, onFork);
    return true;
  }();
  (void)ready;
}

}  // namespace

base::Status bytes(base::MutByteSpan out) {
  if (out.empty()) return {};
  if (out.size() >= kReseedAfter) return kernelBytes(out);
  setUp();
  Stream& s = stream;
  const unsigned gen = forkGeneration.load(std::memory_order_relaxed);
  if (s.left < out.size() || s.generation != gen) {
    TRY(kernelBytes(s.key));
    s.left = kReseedAfter;
    s.generation = gen;
  }
  static constexpr std::uint8_t kNonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  std::memset(out.data(), 0, out.size());
  crypto_stream_chacha20_ietf_xor_ic(out.data(), out.data(), out.size(), kNonce, 1, s.key.data());
  std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> next;
  crypto_stream_chacha20_ietf(next.data(), next.size(), kNonce, s.key.data());
  s.key = next;
  sodium_memzero(next.data(), next.size());
  s.left -= out.size();
  return {};
}

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
void restartFixedStream() {
  fixedDraws.store(0);
  // Every thread's generator takes its key afresh, from the start of the fixed stream.
  onFork();
}
#endif

int Rand::intn(int n) {
  if (n <= 0) base::fatal(fmt::format("invalid argument to Intn: {}", n));
  const auto un = static_cast<std::uint32_t>(n);
  if ((un & (un - 1)) == 0) return int31() & (n - 1);
  const std::int32_t limit =
      static_cast<std::int32_t>((std::uint32_t{1} << 31) - 1 - (std::uint32_t{1} << 31) % un);
  std::int32_t v = int31();
  while (v > limit) v = int31();
  return v % n;
}

double Rand::float64() {
  for (;;) {
    double f = static_cast<double>(int63()) / 9223372036854775808.0;  // 2^63
    if (f != 1.0) return f;
  }
}

int Rand::intRange(int min, int max) {
  if (max < min) base::fatal(fmt::format("IntRange: min > max ({}, {})", min, max));
  return min + intn(max + 1 - min);
}

std::vector<int> Rand::perm(int n) {
  std::vector<int> m(n > 0 ? static_cast<std::size_t>(n) : 0, 0);
  for (int i = 0; i < n; ++i) {
    int j = intn(i + 1);
    m[i] = m[j];
    m[j] = i;
  }
  return m;
}

std::uint64_t SystemRand::int63() {
  std::uint8_t buf[8];
  if (auto st = bytes(buf); !st) base::fatal(st.error().text());
  return base::getU64be(buf) & 0x7fffffffffffffffULL;
}

Rand& systemRand() {
  static SystemRand r;
  return r;
}

}  // namespace zarn4::common::csrand
