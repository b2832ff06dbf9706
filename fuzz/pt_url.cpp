// URL references: errors are values, an error text never repeats the password, and the
// text form of a parsed URL parses to the same URL.
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = pt::parseUrl(text);
  if (!url) {
    // The user information must not leak into logs through the error.
    auto at = text.find('@');
    auto scheme = text.find("://");
    if (scheme != std::string_view::npos && at != std::string_view::npos && at > scheme + 3) {
      auto userinfo = text.substr(scheme + 3, at - scheme - 3);
      auto colon = userinfo.find(':');
      if (colon != std::string_view::npos && userinfo.size() - colon > 8 &&
          userinfo.find('/') == std::string_view::npos) {
        auto password = userinfo.substr(colon + 1);
        FUZZ_CHECK(url.error().text().find(password) == std::string::npos);
      }
    }
    return 0;
  }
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
