#include "zarn4/common/csrand/csrand.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/random.h>

#include <fmt/format.h>

#include "base/fatal.hpp"

namespace zarn4::common::csrand {
namespace {


}  // namespace

base::Status bytes(base::MutByteSpan out) {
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
