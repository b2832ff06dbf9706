/*
 * Builds a handler that owns its publisher map and callback and keeps no state between requests.
 * Each request is parsed, resolved to a publisher, fetched over HTTPS and answered with the
 * status, the body and two copied headers; failures on the way become 404, 405 or 502.
 */
#include "testbed/wendle/amp_cache.hpp"

#include "platform/httpclient/httpclient.hpp"

namespace testbed::wendle {

HttpHandler ampCacheHandler(std::map<std::string, std::string> publishers,
                            std::function<void(const HttpRequest&)> seen) {
  return [publishers = std::move(publishers), seen = std::move(seen)](const HttpRequest& req) {
    if (seen) seen(req);
    if (req.method != "GET") return HttpResponse{.status = 405};
    // Path elements after the content type: an optional "s", the publisher host, its path.
    std::string_view path = req.target;
    auto c = path.find("/c/");
    if (c == std::string_view::npos) return HttpResponse{.status = 404, .body = "no type\n"};
    path.remove_prefix(c + 3);
    if (path.starts_with("s/")) path.remove_prefix(2);
    // "/c/s/pub.example/a?x=1" gives host "pub.example" and rest "/a?x=1", query included. With
    // nothing after the host, rest is "/".
    auto slash = path.find('/');
    std::string host(path.substr(0, slash));
    std::string rest(slash == std::string_view::npos ? "/" : path.substr(slash));
    auto it = publishers.find(host);
    if (it == publishers.end()) return HttpResponse{.status = 404, .body = "unknown publisher\n"};
    // Only the port of the mapped address is used. The URL says localhost to fit the certificate,
    // while host still carries the publisher's name.
    auto port = it->second.substr(it->second.rfind(':') + 1);
    platform::httpclient::Request up{.url = "https://localhost:" + port + rest,
                                     .host = host,
                                     .bodyLimit = 1 << 20};
    auto r = platform::httpclient::Client::shared().roundTrip(up);
    if (!r) return HttpResponse{.status = 502, .body = r.error().text() + "\n"};
    HttpResponse out{.status = r->status, .body = std::move(r->body)};
    if (auto loc = r->header("Location")) out.headers.emplace_back("Location", *loc);
    if (auto ct = r->header("Content-Type")) out.headers.emplace_back("Content-Type", *ct);
    return out;
  };
}

}  // namespace testbed::wendle
