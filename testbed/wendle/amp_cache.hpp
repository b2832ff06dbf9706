#pragma once
// The testbed AMP cache: answers GET <cache path>/c/[s/]<publisher host>/<path> by fetching
// <path> from the publisher and returning the page with its status and Location header.
// Publisher host names are mapped to loopback addresses, as a real cache would look them up.

#include <map>
#include <string>

#include "testbed/wendle/https_server.hpp"

namespace testbed::wendle {

// publishers: host name -> "IP:port" of an HTTPS server that presents a certificate for
// "localhost". Every fetch is recorded in seen (when given).
HttpHandler ampCacheHandler(std::map<std::string, std::string> publishers,
                            std::function<void(const HttpRequest&)> seen = {});

}  // namespace testbed::wendle
