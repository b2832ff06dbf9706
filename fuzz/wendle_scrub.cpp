// The log scrubber: passing over lines that cannot hold an address finds exactly the matches
// of one run of the full pattern over the whole text, and the scrubber writes each chunk of
// complete lines scrubbed as one text.
#include <re2/re2.h>

#include "fuzz/common/fuzz.hpp"
#include "wendle/common/safelog/safelog.hpp"

namespace safelog = wendle::common::safelog;

namespace {
std::string scrubOnePass(std::string_view text) {
  const re2::RE2& full = safelog::fullRegex();
  const re2::RE2& address = safelog::addressRegex();
  std::string out;
  re2::StringPiece whole(text.data(), text.size()), m;
  std::size_t pos = 0, copied = 0;
  while (pos <= text.size() && full.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    out.append(text.substr(copied, start - copied));
    std::string piece(m.data(), m.size());
    re2::RE2::GlobalReplace(&piece, address, "[scrubbed]");
    out += piece;
    copied = pos = start + m.size();
  }
  out.append(text.substr(copied));
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(safelog::Scrub(text) == scrubOnePass(text));
  // Written in two pieces: each write scrubs the complete lines it has, as one text.
  std::string out;
  safelog::LogScrubber s([&out](base::ByteSpan b) -> base::Status {
    out.append(base::asText(b));
    return {};
  });
  std::size_t cut = size / 2;
  FUZZ_CHECK(s.Write(text.substr(0, cut)).value() == cut);
  FUZZ_CHECK(s.Write(text.substr(cut)).value() == size - cut);
  std::size_t first = text.substr(0, cut).rfind('\n');
  first = first == std::string_view::npos ? 0 : first + 1;
  std::size_t last = text.rfind('\n');
  last = last == std::string_view::npos || last + 1 < first ? first : last + 1;
  FUZZ_CHECK(out == safelog::Scrub(text.substr(0, first)) +
                        safelog::Scrub(text.substr(first, last - first)));
  return 0;
}
