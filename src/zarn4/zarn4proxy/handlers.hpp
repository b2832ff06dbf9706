#pragma once
// Client side (local SOCKS5 listeners, one per method) and server side (public listeners
// whose decoded traffic goes to the daemon's OR or Extended OR port).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/exec/conn.hpp"
#include "platform/net/conn.hpp"
#include "pt/pt.hpp"
#include "zarn4/transports/base/base.hpp"
#include "zarn4/zarn4proxy/term_monitor.hpp"

namespace zarn4::zarn4proxy {

struct SetupResult {
  bool launched = false;
  std::vector<platform::net::ListenerPtr> listeners;
};

using ProxyUrl = std::shared_ptr<const std::optional<pt::Url>>;
using ServerInfoPtr = std::shared_ptr<const pt::ServerInfo>;
using MonitorPtr = std::shared_ptr<TermMonitor>;

// Library set-up failures and refused proxies end the process (status 1); failures of a single
// method become CMETHOD-ERROR / SMETHOD-ERROR lines.
SetupResult clientSetup(const std::string& stateDir, const MonitorPtr& monitor);
SetupResult serverSetup(const std::string& stateDir, const MonitorPtr& monitor);

// On the executor's loops: the SOCKS exchange, the dial and a transport's handshake when it
// offers one there, and the relay. A transport without one gets a thread for its dial and
// relay once the SOCKS request is in.
platform::exec::Task<void> clientAcceptLoopAsync(std::shared_ptr<transports::ClientFactory> f,
                                                 platform::exec::AsyncListenerPtr ln, ProxyUrl proxy,
                                                 MonitorPtr monitor);
platform::exec::Task<void> clientHandlerAsync(std::shared_ptr<transports::ClientFactory> f,
                                              platform::exec::AsyncConnPtr conn, ProxyUrl proxy,
                                              MonitorPtr monitor);
void serverAcceptLoop(std::shared_ptr<transports::ServerFactory> f, platform::net::ListenerPtr ln,
                      ServerInfoPtr info, MonitorPtr monitor);
void serverHandler(std::shared_ptr<transports::ServerFactory> f, platform::net::ConnPtr conn,
                   ServerInfoPtr info, MonitorPtr monitor);
// The same for transports whose handshake runs on the executor's loops.
platform::exec::Task<void> serverAcceptLoopAsync(std::shared_ptr<transports::ServerFactory> f,
                                                 platform::exec::AsyncListenerPtr ln, ServerInfoPtr info,
                                                 MonitorPtr monitor);
platform::exec::Task<void> serverHandlerAsync(std::shared_ptr<transports::ServerFactory> f,
                                              platform::exec::AsyncConnPtr conn, ServerInfoPtr info,
                                              MonitorPtr monitor);

// True when an accept failure means the listener is gone for good.
bool isPermanentAcceptError(const base::Error& err);

}  // namespace zarn4::zarn4proxy
