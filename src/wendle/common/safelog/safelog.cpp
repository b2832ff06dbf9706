#include "wendle/common/safelog/safelog.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

namespace wendle::common::safelog {

const std::string_view kAddressPattern =
    R"re(((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})|(\[((([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?)|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?))\])|((([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?)|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?)))(:\d{1,5})?)re";

const std::string_view kFullPattern =
    R"re((^|\s|[^\w:])((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})|(\[((([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?)|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?))\])|((([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))|(([0-9a-fA-F]{0,4}:){5,7}([0-9a-fA-F]{0,4})?)|(([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?(::)([0-9a-fA-F]{0,4}:){0,5}([0-9a-fA-F]{0,4})?)))(:\d{1,5})?(\s|(:\s)|[^\w:]|$))re";

namespace {

// "[^\w:]" over bytes: a whole UTF-8 sequence first, else any one byte that is not a word
// character or a colon. (A UTF-8 matcher would let no byte outside UTF-8 match at all.)
constexpr std::string_view kNonWordByteForm =
    R"re((?:[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|[\xE1-\xEC\xEE\xEF][\x80-\xBF]{2}|)re"
    R"re(\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|)re"
    R"re(\xF4[\x80-\x8F][\x80-\xBF]{2}|[^\w:]))re";

std::string bytePattern(std::string_view pattern) {
  constexpr std::string_view kNonWord = R"re([^\w:])re";
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i, kNonWord.size()) == kNonWord) {
      out += kNonWordByteForm;
      i += kNonWord.size();
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

re2::RE2::Options latin1() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

struct Patterns {
  re2::RE2 full{bytePattern(kFullPattern), latin1()};
  re2::RE2 address{bytePattern(kAddressPattern), latin1()};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}


bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether [from, to) holds what every address needs: a digit, a dot and a digit (IPv4, also
// inside IPv6), "::", or five colons in one run without blanks. Addresses hold no white
// space, so what a line lacks it cannot hold.
bool mayHoldAddress(std::string_view text, std::size_t from, std::size_t to) {
  const char* const b = text.data() + from;
  const char* const e = text.data() + to;
  // memchr jumps to the few bytes that matter; most log text has none or a couple per line.
  for (const char* p = b; (p = static_cast<const char*>(std::memchr(p, '.', e - p))); ++p) {
    if (p > b && p + 1 < e && isDigit(p[-1]) && isDigit(p[1])) return true;
  }
  int colons = 0;
  const char* prev = nullptr;
  for (const char* p = b; (p = static_cast<const char*>(std::memchr(p, ':', e - p))); ++p) {
    if (prev != nullptr) {
      if (p == prev + 1) return true;
      if (std::any_of(prev + 1, p, isSpace)) colons = 0;
    }
    if (++colons >= 5) return true;
    prev = p;
  }
  return false;
}

}  // namespace

const re2::RE2& fullRegex() { return patterns().full; }
const re2::RE2& addressRegex() { return patterns().address; }

std::string Scrub(std::string_view text) {
  const Patterns& p = patterns();
  std::string out;
  re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0, copied = 0;
  // Lines that cannot hold an address are passed over at the speed of a byte scan; the full
  // pattern runs only over a line that may, together with the line feed before it (its
  // leading context) and its own. No match reaches past a line feed, and none can start in a
  // line passed over, so the matches are those of one run over the whole text.
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t lineEnd = nl == std::string_view::npos ? text.size() : nl;
    if (!mayHoldAddress(text, pos, lineEnd)) {
      pos = lineEnd + 1;
      continue;
    }
    std::size_t from = pos;
    if (from > copied && text[from - 1] == '\n') --from;  // a line feed no match has taken
    std::size_t to = std::min(text.size(), lineEnd + 1);
    re2::StringPiece m;
    if (!p.full.Match(whole, from, to, re2::RE2::UNANCHORED, &m, 1)) {
      pos = lineEnd + 1;
      continue;
    }
    std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    std::size_t end = start + m.size();
    out.append(text.substr(copied, start - copied));
    std::string piece(m.data(), m.size());
    re2::RE2::GlobalReplace(&piece, p.address, re2::StringPiece(kScrubbed.data(), kScrubbed.size()));
    out += piece;
    copied = end;
    pos = end;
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
  std::string_view given = base::asText(p);
  std::size_t nl = given.rfind('\n');
  if (nl == std::string_view::npos) {
    buffer_.append(given);
    return p.size();
  }
  // Whole lines with nothing buffered before them (the usual case) are scrubbed where they
  // stand, without a copy into the buffer first.
  if (buffer_.empty()) {
    if (auto st = output_(base::asBytes(Scrub(given.substr(0, nl + 1)))); !st) {
      buffer_.assign(given);  // written again with the next call
      return base::fail(st.error());
    }
    buffer_.assign(given.substr(nl + 1));
    return p.size();
  }
  buffer_.append(given);
  nl = buffer_.rfind('\n');
  TRY(output_(base::asBytes(Scrub(std::string_view(buffer_).substr(0, nl + 1)))));
  buffer_.erase(0, nl + 1);
  return p.size();
}

}  // namespace wendle::common::safelog
