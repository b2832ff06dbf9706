#include "wendle/common/safelog/safelog.hpp"

#include <re2/re2.h>

namespace wendle::common::safelog {

const std::string_view kAddressPattern =
    R"re(((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})|(\[((([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?)|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?))\])|((([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?)|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?)))(:\d{1,5})?)re";

const std::string_view kFullPattern =
    R"re((^|\s|[^\w:])((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})|(\[((([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?)|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?))\])|((([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?)|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?)))(:\d{1,5})?(\s|(:\s)|[^\w:]|$))re";

namespace {

struct Patterns {
  re2::RE2 full{re2::StringPiece(kFullPattern.data(), kFullPattern.size())};
  re2::RE2 address{re2::StringPiece(kAddressPattern.data(), kAddressPattern.size())};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace

std::string Scrub(std::string_view text) {
  const Patterns& p = patterns();
  std::string out;
  re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0, copied = 0;
  re2::StringPiece m;
  // The full pattern finds the bounds in one scan; the address pattern runs only inside
  // what it found.
  while (pos <= text.size() &&
         p.full.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    std::size_t end = start + m.size();
    out.append(text.substr(copied, start - copied));
    std::string piece(m.data(), m.size());
    re2::RE2::GlobalReplace(&piece, p.address, re2::StringPiece(kScrubbed.data(), kScrubbed.size()));
    out += piece;
    copied = end;
    pos = end > start ? end : end + 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

LogScrubber::LogScrubber(Output output) : output_(std::move(output)) {}

base::Result<std::size_t> LogScrubber::Write(base::ByteSpan p) {
  std::lock_guard lk(mu_);
  return writeLocked(p);
}

base::Result<std::size_t> LogScrubber::writeLocked(base::ByteSpan p) {
  buffer_.append(reinterpret_cast<const char*>(p.data()), p.size());
  std::size_t nl = buffer_.rfind('\n');
  if (nl == std::string::npos) return p.size();
  std::string scrubbed = Scrub(std::string_view(buffer_).substr(0, nl + 1));
  TRY(output_(base::asBytes(scrubbed)));
  buffer_.erase(0, nl + 1);
  return p.size();
}

}  // namespace wendle::common::safelog
