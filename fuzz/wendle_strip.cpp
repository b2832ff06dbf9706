// Local-address stripping: the output is the input with whole candidate lines taken out,
// nothing else changed, and stripping again changes nothing.
#include "fuzz/common/fuzz.hpp"
#include "wendle/common/util/util.hpp"

namespace util = wendle::common::util;

namespace {
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    std::size_t n = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = util::StripLocalAddresses(text);
  FUZZ_CHECK(util::StripLocalAddresses(out) == out);
  auto in = lines(text), kept = lines(out);
  std::size_t j = 0;
  for (auto l : in) {
    if (j < kept.size() && kept[j] == l) {
      ++j;
    } else {
      FUZZ_CHECK(l.starts_with("a=candidate:"));
    }
  }
  FUZZ_CHECK(j == kept.size());
  return 0;
}
