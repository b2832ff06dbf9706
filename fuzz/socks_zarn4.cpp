// The bridge program's SOCKS5 server handshake over a scripted peer, and its own argument
// parser (stricter about escapes than the library's). The handshake ends with a request or
// an error value and reads nothing beyond the script; pairs written with escapes parse back.
#include <memory>
#include <string>
#include <vector>

#include "fuzz/common/fuzz.hpp"
#include "zarn4/common/socks5/socks5.hpp"

namespace socks5 = zarn4::common::socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::size_t chunk = in.byte() % 17 + 1;
  auto script = in.rest();
  {
    std::string text(script.begin(), script.end());
    (void)socks5::parseClientParameters(text);
    // The same bytes as pairs: key, value, key, value... split at NUL.
    pt::Args want;
    std::string written;
    std::vector<std::string> words(1);
    for (char c : text) {
      if (c == '\0') words.emplace_back();
      else words.back().push_back(c);
    }
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
      if (words[i].empty()) continue;
      want.Add(words[i], words[i + 1]);
      if (!written.empty()) written.push_back(';');
      for (int part = 0; part < 2; ++part) {
        for (char c : words[i + part]) {
          if (c == '\\' || c == '=' || c == ';') written.push_back('\\');
          written.push_back(c);
        }
        if (part == 0) written.push_back('=');
      }
    }
    auto got = socks5::parseClientParameters(written);
    FUZZ_CHECK(got && *got == want);
  }
  auto conn = std::make_shared<fuzz::ScriptConn>(script, chunk);
  auto req = socks5::Handshake(conn);
  FUZZ_CHECK(conn->consumed() <= script.size());
  if (!req) return 0;
  FUZZ_CHECK(script.size() >= 3 && script[0] == 5);
  FUZZ_CHECK(req->Target.find(':') != std::string::npos);
  FUZZ_CHECK(req->conn.get() == conn.get());
  FUZZ_CHECK(socks5::Reply(*req, socks5::ReplySucceeded));
  return 0;
}
