// Address texts: IP literals and host:port. A parsed address prints in a form that parses
// back to itself, and splitting undoes joining.
#include <string>

#include "fuzz/common/fuzz.hpp"
#include "platform/net/addr.hpp"

namespace net = platform::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ip = net::IpAddr::parse(text)) {
    std::string s = ip->toString();
    auto back = net::IpAddr::parse(s);
    FUZZ_CHECK(back && *back == *ip);
    FUZZ_CHECK(back->toString() == s);
    FUZZ_CHECK(ip->isV4() == (s.find(':') == std::string::npos));
  }
  if (auto a = net::parseTcpAddr(text)) {
    auto back = net::parseTcpAddr(a->toString());
    FUZZ_CHECK(back && *back == *a);
  }
  if (auto p = net::parsePort(text)) {
    auto back = net::parsePort(std::to_string(*p));
    FUZZ_CHECK(back && *back == *p);
  }
  if (auto hp = net::splitHostPort(text)) {
    auto again = net::splitHostPort(net::joinHostPort(hp->host, hp->port));
    FUZZ_CHECK(again && again->host == hp->host && again->port == hp->port);
  }

  // Any host without brackets and any port without a colon survive join then split.
  auto cut = text.find('\0');
  if (cut != std::string_view::npos) {
    std::string_view host = text.substr(0, cut), port = text.substr(cut + 1);
    if (host.find_first_of("[]") == std::string_view::npos &&
        port.find_first_of("[]:") == std::string_view::npos) {
      auto hp = net::splitHostPort(net::joinHostPort(host, port));
      FUZZ_CHECK(hp && hp->host == host && hp->port == port);
    }
  }
  return 0;
}
