// URL references: errors are values, an error text never repeats the password, and the
// text form of a parsed URL parses to the same URL.
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "fuzz/common/fuzz.hpp"
#include "pt/pt.hpp"

namespace {

// b is a read back of a's text form, which writes a relative path whose first segment holds
// a colon behind "./" (the same reference, RFC 3986 section 4.2).
bool sameUrl(const pt::Url& a, const pt::Url& b) {
  bool samePath = a.path == b.path || (a.scheme.empty() && b.path == "./" + a.path);
  return a.scheme == b.scheme && a.user == b.user && a.password == b.password &&
         a.host == b.host && a.port == b.port && samePath && a.rawQuery == b.rawQuery &&
         a.fragment == b.fragment && a.hasUser == b.hasUser && a.hasPassword == b.hasPassword;
}

// Where the parser takes the password from: [first, second) of text, found as it finds it
// (fragment and query cut off, then the authority after "//", its last '@', the first ':').
std::optional<std::pair<std::size_t, std::size_t>> passwordSpan(std::string_view text) {
  std::string_view rest = text.substr(0, text.find('#'));
  std::size_t at = 0;
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    std::size_t i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') at = i + 1;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.substr(at, 2) != "//") return std::nullopt;
  at += 2;
  std::string_view auth = rest.substr(at);
  auth = auth.substr(0, auth.find('/'));
  auto atSign = auth.rfind('@');
  if (atSign == std::string_view::npos) return std::nullopt;
  auto colon = auth.substr(0, atSign).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{at + colon + 1, at + atSign};
}

// The outcome with the password replaced by `fill` throughout: the error text, or empty.
// Plain userinfo letters leave the parse on the same path; only the password changes.
std::string outcomeWith(std::string_view text, std::pair<std::size_t, std::size_t> span, char fill) {
  std::string t(text);
  for (std::size_t i = span.first; i < span.second; ++i) t[i] = fill;
  auto r = pt::parseUrl(t);
  return r ? std::string() : "error: " + r.error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = pt::parseUrl(text);
  // Two passwords of the same shape fail (or pass) alike: nothing of the password itself
  // reaches the error text.
  if (auto span = passwordSpan(text); span && span->second > span->first) {
    FUZZ_CHECK(outcomeWith(text, *span, 'Q') == outcomeWith(text, *span, 'Z'));
  }
  if (!url) return 0;
  // Without a host, a path starting "//" cannot be written back unambiguously (RFC 3986
  // section 3.3); the text form leaves such URLs as they are.
  if (url->hostPort.empty() && url->path.starts_with("//")) return 0;
  std::string once = url->toString();
  auto again = pt::parseUrl(once);
  FUZZ_CHECK(again);
  FUZZ_CHECK(sameUrl(*url, *again));
  FUZZ_CHECK(again->toString() == once);
  return 0;
}
