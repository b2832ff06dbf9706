#include "platform/httpclient/httpclient.hpp"
#include "wendle/client/lib/rendezvous.hpp"
#include "wendle/common/amp/amp.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client::lib {

base::Result<std::string> ampCacheRendezvous::Exchange(std::string_view body,
                                                       base::Event* cancel) {
  log::print("Negotiating via AMP cache rendezvous...");
  log::print("Broker URL: " + brokerURL_.toString());
  log::print("AMP cache URL: " + cacheURL_.toString());
  log::print("Front domain: " + front_);
  pt::Url pub = resolveReference(brokerURL_, "amp/client/" + common::amp::EncodePath(base::asBytes(body)));
  pt::Url u = TRY(common::amp::CacheURL(pub, cacheURL_, "c"));
  platform::httpclient::Request req{.method = "GET",
                                    .bodyLimit = kMaxBrokerResponse + 1,
                                    .cancel = cancel,
                                    .hello = hello_};
  if (!front_.empty()) {
    req.host = u.hostPort;
    u.hostPort = front_;
  }
  req.url = u.toString();
  auto redirected = [](const platform::httpclient::Headers& h) {
    for (const auto& [k, v] : h) {
      if (k.size() == 8 && strncasecmp(k.c_str(), "Location", 8) == 0) return true;
    }
    return false;
  };
  req.wantBody = [&](int status, const platform::httpclient::Headers& h) {
    return status == 200 && !redirected(h);
  };
  auto resp = TRY(platform::httpclient::Client::shared().roundTrip(req));
  log::print("AMP cache rendezvous response: " + resp.statusText);
  // A cache that redirects did not carry the request.
  if (resp.status != 200 || redirected(resp.headers)) return base::fail(errNoAnswer());
  bool limitUsed = resp.body.size() > kMaxBrokerResponse;
  std::size_t at = 0;
  auto bodyError = resp.bodyError;
  std::string html = std::move(resp.body);
  auto read = [&](base::MutByteSpan out) -> base::Result<std::size_t> {
    if (at == html.size()) return base::fail(bodyError ? *bodyError : base::Error::eof());
    std::size_t n = std::min(out.size(), html.size() - at);
    std::memcpy(out.data(), html.data() + at, n);
    at += n;
    return n;
  };
  auto dec = TRY(common::amp::NewArmorDecoder(read));
  std::string decoded;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = dec->read(base::MutByteSpan(buf, sizeof buf));
    if (!n) {
      if (n.error().isEof()) break;
      return base::fail(n.error());
    }
    decoded.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (limitUsed) return base::fail(base::Error::unexpectedEof());
  return decoded;
}

}  // namespace wendle::client::lib
