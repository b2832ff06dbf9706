#pragma once
// The testbed's browser volunteer proxy: a page that does a proxy's job in JavaScript with the
// browser's own WebRTC stack, and the small plain-HTTP server it is loaded from. The server
// forwards the page's broker polls to the broker (same origin for the page) and relays each
// WebSocket the page opens to the bridge over TCP.

#include <string>

#include "testbed/wendle/https_server.hpp"

namespace testbed::wendle {

// broker: "https://host:port"; bridge: "IP:port". capacity: clients the page serves at once.
HttpHandler browserProxyHandler(std::string broker, std::string bridge, int capacity);

// The page itself.
std::string browserProxyPage(int capacity);

}  // namespace testbed::wendle
