#include "wendle/client/lib/rendezvous.hpp"

#include <optional>
#include <vector>

#include "platform/httpclient/httpclient.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::client::lib {
namespace {

using platform::httpclient::Client;

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  bool absolute = in.starts_with('/');
  bool trailing = false;
  std::size_t i = absolute ? 1 : 0;
  while (i <= in.size()) {
    std::size_t j = in.find('/', i);
    if (j == std::string_view::npos) j = in.size();
    std::string_view seg = in.substr(i, j - i);
    bool last = j == in.size();
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    i = j + 1;
  }
  std::string s = absolute ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  if (trailing && !s.ends_with('/')) s += '/';
  return s;
}

// The plain form of an escaped path, by the URL parser's own decoding.
std::optional<std::string> decodePath(std::string_view raw) {
  auto u = pt::parseUrl("x://h/" + std::string(raw));
  if (!u) return std::nullopt;
  return u->path.substr(1);
}

}  // namespace

pt::Url resolveReference(const pt::Url& base, std::string_view rel) {
  pt::Url u = base;
  u.rawQuery.clear();
  u.fragment.clear();
  // References resolve on the escaped path, so that an escaped "/" in the broker's path stays
  // one character of its segment.
  const bool rawUsable = decodePath(base.rawPath) == base.path;
  const std::string& basePath = rawUsable ? base.rawPath : base.path;
  std::string merged;
  if (rel.starts_with('/')) {
    merged = std::string(rel);
  } else if (!base.hostPort.empty() && basePath.empty()) {
    merged = "/" + std::string(rel);
  } else {
    auto slash = basePath.rfind('/');
    merged = (slash == std::string::npos ? "" : basePath.substr(0, slash + 1)) + std::string(rel);
  }
  std::string resolved = removeDotSegments(merged);
  auto decoded = rawUsable ? decodePath(resolved) : std::nullopt;
  if (decoded) {
    u.rawPath = resolved;
    u.path = std::move(*decoded);
  } else {
    u.rawPath.clear();
    u.path = std::move(resolved);
  }
  return u;
}

base::Error errNoAnswer() { return base::Error("Unexpected error, no answer."); }

platform::tls::ClientHelloID defaultBrokerHello() {
  return *platform::tls::clientHelloIDByName("hellochrome_auto");
}

void configureBrokerTransport() {
  // No proxy, no redirects and no cookies are fixed in the client itself.
  Client::shared().setResponseHeaderTimeout(platform::httpclient::kResponseHeaderTimeout);
}

base::Result<std::string> httpRendezvous::Exchange(std::string_view body, base::Event* cancel) {
  log::print("Negotiating via HTTP rendezvous...");
  log::print("Target URL:  " + brokerURL_.hostPort);
  log::print("Front URL:   " + front_);
  pt::Url target = resolveReference(brokerURL_, "client");
  platform::httpclient::Request req{.method = "POST", .body = std::string(body),
                                    .bodyLimit = kMaxBrokerResponse, .cancel = cancel,
                                    .hello = hello_};
  if (!front_.empty()) {
    // The connection and the TLS server name go to the front; the Host header names the broker.
    req.host = target.hostPort;
    target.hostPort = front_;
  }
  req.url = target.toString();
  req.wantBody = [](int status, const platform::httpclient::Headers&) { return status == 200; };
  auto resp = TRY(Client::shared().roundTrip(req));
  log::print("HTTP rendezvous response: " + resp.statusText);
  if (resp.status != 200) return base::fail(errNoAnswer());
  if (resp.bodyError) return base::fail(*resp.bodyError);
  if (resp.overLimit) return base::fail(base::Error::unexpectedEof());
  return std::move(resp.body);
}

}  // namespace wendle::client::lib
