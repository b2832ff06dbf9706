// Linked into every fuzz target: each input starts from the same fixed random streams (ours
// and libsodium's), so that `fuzz_NAME ARTIFACT` replays a finding made late in a long run.
// The engine's calls to the target go through __wrap_LLVMFuzzerTestOneInput (-Wl,--wrap).
#include <sodium.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/bytes.hpp"
#include "fuzz/common/fuzz.hpp"
#include "zarn4/common/csrand/csrand.hpp"

#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#error "fuzz targets need FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION (fuzz/run.sh sets it)"
#endif

namespace {

std::atomic<std::uint64_t> sodiumDraws{0};

void fixedBuf(void* out, std::size_t n) {
  static constexpr std::uint8_t kKey[crypto_stream_chacha20_ietf_KEYBYTES] = {0xa5};
  std::uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  base::putU64be(nonce, sodiumDraws.fetch_add(1));
  crypto_stream_chacha20_ietf(static_cast<unsigned char*>(out), n, nonce, kKey);
}

std::uint32_t fixedRandom() {
  std::uint32_t v;
  fixedBuf(&v, sizeof v);
  return v;
}

const char* fixedName() { return "fixed"; }

randombytes_implementation kFixed = {
    .implementation_name = fixedName,
    .random = fixedRandom,
    .stir = nullptr,
    .uniform = nullptr,
    .buf = fixedBuf,
    .close = nullptr,
};

// Before main, so before anything initialises the library.
[[maybe_unused]] const bool kInstalled = [] {
  if (randombytes_set_implementation(&kFixed) != 0 || sodium_init() < 0) {
    std::fprintf(stderr, "fuzz: libsodium's fixed random source could not be installed\n");
    std::abort();
  }
  return true;
}();

}  // namespace

namespace fuzz {

void restartRandom() {
  sodiumDraws.store(0);
  zarn4::common::csrand::restartFixedStream();
}

}  // namespace fuzz

extern "C" int __real_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int __wrap_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::restartRandom();
  return __real_LLVMFuzzerTestOneInput(data, size);
}
