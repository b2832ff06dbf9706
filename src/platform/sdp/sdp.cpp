/*
 * Splits SDP text into typed lines grouped under the session or the latest media section, and
 * reads attribute and ICE candidate values. Description::parse checks the structure only; it keeps
 * the raw bytes next to each parsed value, and serialize joins just the raw bytes, so a change to
 * Line::value alone does not reach the output. parseCandidate drives a Scanner from left to right,
 * and the first element that breaks the grammar makes the result nullopt.
 */
#include "platform/sdp/sdp.hpp"

#include <charconv>

namespace platform::sdp {
namespace {

constexpr std::string_view kSessionTypes = "vosiuepcbtrzka";
constexpr std::string_view kMediaTypes = "icbka";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIceChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '/'; }
// RFC 8866 token-char.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x27) || u == 0x2A || u == 0x2B || u == 0x2D ||
         u == 0x2E || isDigit(c) || (u >= 0x41 && u <= 0x5A) || (u >= 0x5E && u <= 0x7E);
}
bool isVisible(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 0x21 && u <= 0x7E) || u >= 0x80;
}
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A cursor over one candidate value, one grammar element at a time.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool atEnd() const { return pos_ == s_.size(); }
  // Takes the longest run of characters matching p, between min and max long. A longer run is
  // refused, not cut: with max 3, "1234" fails while "123 " gives "123". Failure restores pos_ and
  // leaves ok() false for good, which tells it from a valid empty run.
  template <class Pred>
  std::string_view run(Pred p, std::size_t min, std::size_t max) {
    std::size_t start = pos_, n = 0;
    while (pos_ < s_.size() && n < max && p(s_[pos_])) ++pos_, ++n;
    if (pos_ < s_.size() && n == max && p(s_[pos_])) return fail(start);  // too long
    if (n < min) return fail(start);
    return s_.substr(start, n);
  }
  bool sp() {
    if (pos_ < s_.size() && s_[pos_] == ' ') {
      ++pos_;
      return true;
    }
    return false;
  }
  // "name" followed by one space, compared without case as ABNF literals are.
  bool literal(std::string_view name) {
    // The name needs its space too, so "typ" at the very end does not match; on a mismatch pos_
    // stays put.
    if (s_.size() - pos_ < name.size() + 1) return false;
    if (!equalsNoCase(s_.substr(pos_, name.size()), name) || s_[pos_ + name.size()] != ' ') {
      return false;
    }
    pos_ += name.size() + 1;
    return true;
  }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t p) { pos_ = p; }
  bool ok() const { return ok_; }

 private:
  std::string_view fail(std::size_t start) {
    pos_ = start;
    ok_ = false;
    return {};
  }
  std::string_view s_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

template <class T>
bool toNumber(std::string_view digits, T& out) {
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

}  // namespace

std::string_view sdpTypeName(SdpType t) {
  switch (t) {
    case SdpType::offer: return "offer";
    case SdpType::pranswer: return "pranswer";
    case SdpType::answer: return "answer";
    case SdpType::rollback: return "rollback";
  }
  return "";
}

std::optional<Description> Description::parse(std::string_view text) {
  Description d;
  std::size_t pos = 0, index = 0;
  bool sawTime = false;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view raw = text.substr(pos, end - pos);
    std::string_view content = raw;
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    // Only one CR is dropped at the end; any other is refused below. From "a=x\r\n" come type 'a',
    // value "x" and all five bytes as raw.
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    pos = end;
    // An empty line fails here as well, while "s=" with nothing after it passes.
    if (content.size() < 2 || content[1] != '=') return std::nullopt;
    for (char c : content) {
      if (c == '\0' || c == '\r' || c == '\n') return std::nullopt;
    }
    Line line{content[0], std::string(content.substr(2)), std::string(raw)};
    char t = line.type;
    // Only the first three lines have fixed places; after them the one order checked is t= before
    // the first m=.
    if (index < 3) {
      if (t != "vos"[index]) return std::nullopt;
    }
    ++index;
    if (t == 'm') {
      if (!sawTime) return std::nullopt;
      d.media.push_back(MediaSection{{std::move(line)}});
      continue;
    }
    if (d.media.empty()) {
      if (kSessionTypes.find(t) == std::string_view::npos) return std::nullopt;
      if (t == 't') sawTime = true;
      d.session.push_back(std::move(line));
    } else {
      if (kMediaTypes.find(t) == std::string_view::npos) return std::nullopt;
      d.media.back().lines.push_back(std::move(line));
    }
  }
  if (index < 3 || !sawTime) return std::nullopt;
  return d;
}

// A last line parsed without a terminator is written without one, so a line placed after it would
// run on into it.
std::string Description::serialize() const {
  std::string out;
  for (const auto& l : session) out += l.raw;
  for (const auto& m : media) {
    for (const auto& l : m.lines) out += l.raw;
  }
  return out;
}

std::optional<Attribute> parseAttribute(std::string_view value) {
  std::size_t colon = value.find(':');
  // Without a colon substr takes the whole text. Only the first colon splits, so
  // "fingerprint:sha-256 AB:CD" keeps "sha-256 AB:CD" as its value.
  std::string_view key = value.substr(0, colon);
  if (key.empty()) return std::nullopt;
  for (char c : key) {
    if (!isTokenChar(c)) return std::nullopt;
  }
  Attribute a{std::string(key), std::nullopt};
  // "key:" gives an empty value, "key" none at all.
  if (colon != std::string_view::npos) a.value = std::string(value.substr(colon + 1));
  return a;
}

std::optional<Candidate> parseCandidate(std::string_view value) {
  Scanner s(value);
  Candidate c;
  // Reads one element and, if asked, the single space after it; the empty optional covers both
  // kinds of failure.
  auto field = [&](auto pred, std::size_t min, std::size_t max, bool spaceAfter) {
    std::string_view v = s.run(pred, min, max);
    if (!s.ok() || (spaceAfter && !s.sp())) return std::optional<std::string_view>();
    return std::optional<std::string_view>(v);
  };
  auto foundation = field(isIceChar, 1, 32, true);
  if (!foundation) return std::nullopt;
  c.foundation = *foundation;
  auto component = field(isDigit, 1, 3, true);
  if (!component || !toNumber(*component, c.component)) return std::nullopt;
  auto transport = field(isTokenChar, 1, SIZE_MAX, true);
  if (!transport) return std::nullopt;
  c.transport = *transport;
  auto priority = field(isDigit, 1, 10, true);
  // Ten digits can exceed 32 bits (9999999999), hence the 64-bit field.
  if (!priority || !toNumber(*priority, c.priority)) return std::nullopt;
  auto address = field(isVisible, 1, SIZE_MAX, true);
  if (!address) return std::nullopt;
  c.address = *address;
  auto port = field(isDigit, 1, 5, true);
  if (!port || !toNumber(*port, c.port)) return std::nullopt;
  if (!s.literal("typ")) return std::nullopt;
  auto type = field(isTokenChar, 1, SIZE_MAX, false);
  if (!type) return std::nullopt;
  c.type = *type;

  // Optional related address and port, then extension pairs, each after one space.
  if (s.atEnd()) return c;
  if (!s.sp()) return std::nullopt;
  std::size_t mark = s.pos();
  if (s.literal("raddr")) {
    auto ra = field(isVisible, 1, SIZE_MAX, false);
    if (!ra) return std::nullopt;
    c.relAddr = std::string(*ra);
    if (s.atEnd()) return c;
    if (!s.sp()) return std::nullopt;
    mark = s.pos();
  }
  // rport is taken with or without raddr before it; in any later place raddr and rport are read as
  // ordinary extension pairs.
  if (s.literal("rport")) {
    std::uint32_t rp = 0;
    auto digits = field(isDigit, 1, 5, false);
    if (!digits || !toNumber(*digits, rp)) return std::nullopt;
    c.relPort = rp;
    if (s.atEnd()) return c;
    if (!s.sp()) return std::nullopt;
    mark = s.pos();
  }
  s.reset(mark);
  for (;;) {
    auto name = field(isTokenChar, 1, SIZE_MAX, true);
    if (!name) return std::nullopt;
    // The value may be empty: a final "ufrag " becomes a pair with an empty value. A space after a
    // value demands another name, so a final "generation 0 " is refused.
    auto v = field(isVisible, 0, SIZE_MAX, false);
    if (!v) return std::nullopt;
    c.extensions.emplace_back(std::string(*name), std::string(*v));
    if (s.atEnd()) return c;
    if (!s.sp()) return std::nullopt;
  }
}

}  // namespace platform::sdp
