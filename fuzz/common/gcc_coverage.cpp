// Edge coverage for targets built by g++, which emits -fsanitize-coverage=trace-pc block
// callbacks but none of the counter tables the fuzzing engine reads. Each block hit bumps a
// counter indexed by (previous block, this block), and the table is handed to the engine as
// one module of inline 8-bit counters. Built without coverage so the callback does not
// call itself.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 17;
alignas(64) std::uint8_t counters[kCounters];
thread_local std::uintptr_t previous;

[[gnu::constructor]] void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" [[gnu::no_sanitize_address, gnu::no_sanitize_undefined]] void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Blocks are a few bytes apart; mix so neighbours spread over the table.
  std::uintptr_t block = (pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ull >> 40;
  counters[(block ^ previous) & (kCounters - 1)]++;
  previous = block >> 1;  // keeps A->B and B->A apart
}

// g++ also reports floating-point comparisons; the engine has no use for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
