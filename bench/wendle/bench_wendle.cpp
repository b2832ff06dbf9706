// The wendle common library against the plain operation it adds to, measured in the same
// run: the log scrubber against one memchr pass over the same text, and the encapsulation
// records against a bare copy of the same bytes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "wendle/common/encapsulation/encapsulation.hpp"
#include "wendle/common/safelog/safelog.hpp"

namespace {

namespace safelog = wendle::common::safelog;
namespace encapsulation = wendle::common::encapsulation;
using Clock = std::chrono::steady_clock;

// Seconds per call of fn, best of a few rounds.
template <class Fn>
double secondsPer(Fn&& fn, int iters) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < iters; ++i) fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / iters);
  }
  return best;
}

// About 1 MiB of log lines like the client's, with or without one address per line.
std::string logText(bool withAddresses) {
  std::mt19937 rng(3);
  const char* words[] = {"WebRTC:", "connection", "broker", "rendezvous", "peer", "received",
                         "stream", "closed", "offer", "created", "answer", "DataChannel",
                         "traffic", "in", "out", "bytes", "session"};
  std::string s;
  while (s.size() < (1u << 20)) {
    s += "2026/12/22 07:40:01 ";
    for (int w = 0; w < 8; ++w) {
      s += words[rng() % std::size(words)];
      s += ' ';
    }
    if (withAddresses) {
      s += std::to_string(rng() % 223 + 1) + "." + std::to_string(rng() % 256) + "." +
           std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + ":" +
           std::to_string(rng() % 65535);
    } else {
      s += "count " + std::to_string(rng() % 100000);
    }
    s += '\n';
  }
  return s;
}

std::size_t memchrLines(const std::string& s) {
  std::size_t lines = 0;
  for (const char* p = s.data(); (p = static_cast<const char*>(
                                      std::memchr(p, '\n', s.data() + s.size() - p)));
       ++p) {
    ++lines;
  }
  return lines;
}

void scrubBench(benchmark::State& state, bool withAddresses) {
  const std::string text = logText(withAddresses);
  std::size_t out = 0;
  safelog::LogScrubber scrubber([&out](base::ByteSpan b) -> base::Status {
    out += b.size();
    return {};
  });
  auto scrub = [&] { benchmark::DoNotOptimize(scrubber.Write(text)); };
  auto scan = [&] { benchmark::DoNotOptimize(memchrLines(text)); };
  for (auto _ : state) scrub();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // How many memchr passes one scrub costs.
  state.counters["x_memchr"] = secondsPer(scrub, 3) / secondsPer(scan, 50);
}
void BM_ScrubNoAddresses(benchmark::State& state) { scrubBench(state, false); }
void BM_ScrubAddressPerLine(benchmark::State& state) { scrubBench(state, true); }
BENCHMARK(BM_ScrubNoAddresses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrubAddressPerLine)->Unit(benchmark::kMillisecond);

// A memory stream: writes append, reads take from the front.
struct MemStream {
  base::Bytes data;
  std::size_t pos = 0;
  base::Status write(base::ByteSpan b) {
    data.insert(data.end(), b.begin(), b.end());
    return {};
  }
  base::Result<std::size_t> read(base::MutByteSpan out) {
    if (pos == data.size()) return base::fail(base::Error::eof());
    std::size_t n = std::min(out.size(), data.size() - pos);
    std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
};

// Packets of the session's size, 1 MiB of them, written as records and read back, against
// copying the same packets into and out of a stream.
void BM_RecordsRoundTrip(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t count = (1u << 20) / size;
  base::Bytes packet(size, 0x5a);
  MemStream s;
  s.data.reserve(count * (size + 3));
  auto records = [&] {
    s.data.clear();
    s.pos = 0;
    for (std::size_t i = 0; i < count; ++i) (void)encapsulation::WriteData(s, packet);
    encapsulation::BufferedReader<MemStream> br(s);
    for (std::size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(encapsulation::ReadData(br));
  };
  auto bare = [&] {
    s.data.clear();
    s.pos = 0;
    for (std::size_t i = 0; i < count; ++i) (void)s.write(packet);
    for (std::size_t i = 0; i < count; ++i) {
      base::Bytes out(size);
      benchmark::DoNotOptimize(s.read(out));
    }
  };
  for (auto _ : state) records();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
  state.counters["vs_copy"] = secondsPer(bare, 20) / secondsPer(records, 20);
}
BENCHMARK(BM_RecordsRoundTrip)->Arg(100)->Arg(1400)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
