#include "zarn4/zarn4proxy/handlers.hpp"

#include <cerrno>
#include <thread>

#include "base/thread.hpp"
#include "platform/exec/relay.hpp"
#include "platform/net/tcp.hpp"
#include "pt/dial_or.hpp"
#include "zarn4/common/log/log.hpp"
#include "zarn4/common/socks5/socks5.hpp"
#include "zarn4/transports/registry.hpp"
#include "zarn4/zarn4proxy/copy_loop.hpp"
#include "zarn4/zarn4proxy/proxy.hpp"

namespace zarn4::zarn4proxy {

namespace log = common::log;
namespace socks5 = common::socks5;
using platform::net::ConnPtr;
using platform::net::ListenerPtr;

namespace {

// A connection that was closed under us says, when it knows, what closed it.
const base::Error& firstCause(const base::Error& err) {
  if (err.kind() == base::ErrorKind::closed && err.cause()) return firstCause(*err.cause());
  return err;
}

}  // namespace

// Tells acceptLoop whether to give up on its listener. A closed listener is tested before the
// error number, so closing it from elsewhere ends the loop. Timeouts, interruptions, exhausted
// resources and connections the peer dropped are passing conditions; a network error with another
// number counts as permanent.
bool isPermanentAcceptError(const base::Error& err) {
  if (err.kind() != base::ErrorKind::net_op) return false;
  if (err.is(base::ErrorKind::closed)) return true;
  if (err.isTimeout()) return false;
  switch (err.errnum()) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
      return false;
    default:
      return true;
  }
}

namespace {

// How long an accept loop pauses, growing, while descriptors or memory run out: an immediate
// retry would only spin, a pause lets handlers finish and free theirs.
struct AcceptPause {
  std::chrono::milliseconds pause{0};
  std::chrono::milliseconds grow() {
    constexpr auto kMaxPause = std::chrono::seconds(1);
    pause = std::min<std::chrono::milliseconds>(
        pause == pause.zero() ? std::chrono::milliseconds(5) : pause * 2, kMaxPause);
    return pause;
  }
  static bool forResources(const base::Error& e) {
    return e.errnum() == EMFILE || e.errnum() == ENFILE || e.errnum() == ENOBUFS || e.errnum() == ENOMEM;
  }
};

// Runs handler for every accepted connection until the listener fails for good. Out of
// descriptors or threads, an immediate retry would only spin; a short, growing pause lets
// handlers finish and free theirs. A connection whose handler cannot start is closed.
template <class Handler>
void acceptLoop(const std::string& name, const ListenerPtr& ln, Handler&& handler) {
  AcceptPause pause;
  auto backOff = [&] { std::this_thread::sleep_for(pause.grow()); };
  for (;;) {
    auto conn = ln->accept();
    if (conn) {
      if (auto st = handler(*conn); !st) {
        log::Warnf("{} - failed to start a connection handler: {}", name, st.error().text());
        (void)(*conn)->close();
        backOff();
        continue;
      }
      pause = {};
      continue;
    }
    if (isPermanentAcceptError(conn.error())) break;
    if (AcceptPause::forResources(conn.error())) backOff();
  }
  (void)ln->close();
}

// The same on the loops: every accepted connection's handler is spawned on the loop the
// connection landed on; a pause is a timer.
template <class Spawn>
platform::exec::Task<void> acceptLoopAsync(platform::exec::AsyncListenerPtr ln, Spawn spawn) {
  AcceptPause pause;
  for (;;) {
    auto conn = co_await ln->accept();
    if (conn) {
      spawn(*conn);
      pause = {};
      continue;
    }
    if (isPermanentAcceptError(conn.error())) break;
    if (AcceptPause::forResources(conn.error())) {
      co_await platform::exec::sleepUntil(base::Clock::now() + pause.grow());
    }
  }
  (void)ln->close();
}

// The handler's bookkeeping that must run on every way out, in this order: the outgoing
// connection, the monitor, the incoming connection.
template <class Ptr>
struct ScopeOf {
  MonitorPtr monitor;
  Ptr incoming;
  Ptr outgoing;
  explicit ScopeOf(MonitorPtr m, Ptr in) : monitor(std::move(m)), incoming(std::move(in)) {
    monitor->onHandlerStart();
  }
  ~ScopeOf() {
    if (outgoing) (void)outgoing->close();
    monitor->onHandlerFinish();
    (void)incoming->close();
  }
};
using HandlerScope = ScopeOf<ConnPtr>;
using AsyncHandlerScope = ScopeOf<platform::exec::AsyncConnPtr>;

base::Result<ConnPtr> plainDial(const std::string& network, const std::string& address) {
  return platform::net::dial(network, address);
}

}  // namespace

// ---- client side ----------------------------------------------------------------------

SetupResult clientSetup(const std::string& stateDir, const MonitorPtr& monitor) {
  auto info = pt::ClientSetup(transports::Transports());
  if (!info) log::Fatal(info.error().text());
  auto proxyUrl = ptGetProxy();
  if (!proxyUrl) log::Fatal(proxyUrl.error().text());
  if (*proxyUrl) ptProxyDone();
  auto proxy = std::make_shared<const std::optional<pt::Url>>(std::move(*proxyUrl));

  SetupResult res;
  for (const std::string& name : info->methodNames) {
    auto t = transports::Get(name);
    if (!t) {
      pt::CmethodError(name, "no such transport is supported");
      continue;
    }
    auto f = t->ClientFactory(stateDir);
    if (!f) {
      pt::CmethodError(name, "failed to get ClientFactory");
      continue;
    }
    // On the loops: the accept loop and every connection's SOCKS exchange are coroutines.
    auto& loop = platform::exec::Executor::get().next();
    auto aln = platform::exec::listen("tcp", "127.0.0.1:0", loop);
    if (!aln) {
      pt::CmethodError(name, aln.error().text());
      continue;
    }
    loop.spawn(clientAcceptLoopAsync(*f, *aln, proxy, monitor));
    const std::string addr = (*aln)->addr().text;
    pt::Cmethod(name, "socks5", addr);
    log::Infof("{} - registered listener: {}", name, addr);
    res.listeners.push_back(platform::exec::blocking(*aln));
    res.launched = true;
  }
  pt::CmethodsDone();
  return res;
}

platform::exec::Task<void> clientAcceptLoopAsync(std::shared_ptr<transports::ClientFactory> f,
                                                 platform::exec::AsyncListenerPtr ln, ProxyUrl proxy,
                                                 MonitorPtr monitor) {
  co_await acceptLoopAsync(std::move(ln), [&](const platform::exec::AsyncConnPtr& conn) {
    conn->loop().spawn(clientHandlerAsync(f, conn, proxy, monitor));
  });
}

namespace {

// The rest of a client connection for a transport whose handshake runs on a thread: dial,
// reply and relay there, through the blocking face of the SOCKS connection.
void clientDialOnThread(const std::shared_ptr<transports::ClientFactory>& f, socks5::Request req,
                        const platform::exec::AsyncConnPtr& conn, const transports::ParsedArgsPtr& args,
                        const ProxyUrl& proxy, const std::string& name, const std::string& addrStr) {
  req.conn = platform::exec::blocking(conn);
  transports::DialFunc dialFn = plainDial;
  if (proxy && *proxy) {
    auto d = proxyDialer(**proxy);
    if (!d) {
      log::Errorf("{}({}) - failed to obtain proxy dialer: {}", name, addrStr, log::ElideError(d.error()));
      (void)socks5::Reply(req, socks5::ReplyGeneralFailure);
      return;
    }
    dialFn = std::move(*d);
  }

  auto remote = f->Dial("tcp", req.Target, dialFn, args);
  if (!remote) {
    log::Errorf("{}({}) - outgoing connection failed: {}", name, addrStr, log::ElideError(remote.error()));
    (void)socks5::Reply(req, socks5::ErrorToReplyCode(remote.error()));
    return;
  }
  struct CloseAtEnd {
    ConnPtr c;
    ~CloseAtEnd() { (void)c->close(); }
  } outgoing{*remote};

  if (auto st = socks5::Reply(req, socks5::ReplySucceeded); !st) {
    log::Errorf("{}({}) - SOCKS reply failed: {}", name, addrStr, log::ElideError(st.error()));
    return;
  }
  // A failed connection is the user's business: its first cause is logged at the level that
  // logging shows by default.
  if (auto st = copyLoop(req.conn, outgoing.c); !st) {
    log::Errorf("{}({}) - closed connection: {}", name, addrStr, log::ElideError(firstCause(st.error())));
  } else {
    log::Infof("{}({}) - closed connection", name, addrStr);
  }
}

// The bridge's connection, directly or through the upstream proxy, and the transport's
// handshake over it.
platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> dialAsync(transports::ParsedArgsPtr args,
                                                                          std::optional<AsyncDialFunc> viaProxy,
                                                                          std::string target) {
  base::Result<platform::exec::AsyncConnPtr> raw = base::fail("");
  if (viaProxy) {
    raw = co_await (*viaProxy)("tcp", target, base::deadlineIn(kProxyDialTimeout));
  } else {
    raw = co_await platform::exec::dial("tcp", target);
  }
  CO_TRY(raw);
  co_return co_await args->handshakeAsync(*raw);
}

}  // namespace

platform::exec::Task<void> clientHandlerAsync(std::shared_ptr<transports::ClientFactory> f,
                                              platform::exec::AsyncConnPtr conn, ProxyUrl proxy,
                                              MonitorPtr monitor) {
  // Shared with the thread that carries a connection of a transport without a loop handshake.
  auto scope = std::make_shared<AsyncHandlerScope>(std::move(monitor), conn);
  const std::string name = f->transport().Name();

  auto req = co_await socks5::HandshakeAsync(conn);
  if (!req) {
    log::Errorf("{} - client failed socks handshake: {}", name, req.error().text());
    co_return;
  }
  const std::string addrStr = log::ElideAddr(req->Target);

  auto args = f->ParseArgs(req->Args);
  if (!args) {
    log::Errorf("{}({}) - invalid arguments: {}", name, addrStr, args.error().text());
    (void)co_await socks5::ReplyAsync(*conn, socks5::ReplyGeneralFailure);
    co_return;
  }

  if (!(*args)->handshakesAsync()) {
    auto st = base::spawnDetached([f, req = std::move(*req), conn, args = *args, proxy, name, addrStr, scope] {
      clientDialOnThread(f, req, conn, args, proxy, name, addrStr);
    });
    if (!st) {
      log::Warnf("{}({}) - failed to start a connection handler: {}", name, addrStr, st.error().text());
      (void)co_await socks5::ReplyAsync(*conn, socks5::ReplyGeneralFailure);
    }
    co_return;
  }

  std::optional<AsyncDialFunc> viaProxy;
  if (proxy && *proxy) {
    auto d = proxyDialerAsync(**proxy);
    if (!d) {
      log::Errorf("{}({}) - failed to obtain proxy dialer: {}", name, addrStr, log::ElideError(d.error()));
      (void)co_await socks5::ReplyAsync(*conn, socks5::ReplyGeneralFailure);
      co_return;
    }
    viaProxy = std::move(*d);
  }
  auto remote = co_await dialAsync(*args, std::move(viaProxy), req->Target);
  if (!remote) {
    log::Errorf("{}({}) - outgoing connection failed: {}", name, addrStr, log::ElideError(remote.error()));
    (void)co_await socks5::ReplyAsync(*conn, socks5::ErrorToReplyCode(remote.error()));
    co_return;
  }
  scope->outgoing = *remote;

  if (auto st = co_await socks5::ReplyAsync(*conn, socks5::ReplySucceeded); !st) {
    log::Errorf("{}({}) - SOCKS reply failed: {}", name, addrStr, log::ElideError(st.error()));
    co_return;
  }
  if (auto st = co_await platform::exec::relay(conn, scope->outgoing); !st) {
    log::Errorf("{}({}) - closed connection: {}", name, addrStr, log::ElideError(firstCause(st.error())));
  } else {
    log::Infof("{}({}) - closed connection", name, addrStr);
  }
}

// ---- server side ----------------------------------------------------------------------

SetupResult serverSetup(const std::string& stateDir, const MonitorPtr& monitor) {
  auto setup = pt::ServerSetup(transports::Transports());
  if (!setup) log::Fatal(setup.error().text());
  auto info = std::make_shared<const pt::ServerInfo>(std::move(*setup));

  SetupResult res;
  for (const pt::Bindaddr& b : info->Bindaddrs) {
    const std::string& name = b.MethodName;
    auto t = transports::Get(name);
    if (!t) {
      pt::SmethodError(name, "no such transport is supported");
      continue;
    }
    auto f = t->ServerFactory(stateDir, b.Options);
    if (!f) {
      pt::SmethodError(name, f.error().text());
      continue;
    }
    base::Result<ListenerPtr> ln = base::fail("");
    if ((*f)->wrapsAsync()) {
      // On the loops: an accept loop on each, and every connection a coroutine on the loop
      // that accepted it, so that none is handed across.
      auto alns = platform::exec::listenTcpOnEveryLoop(b.Addr);
      if (!alns) {
        pt::SmethodError(name, alns.error().text());
        continue;
      }
      // The first is registered below; the others are only closed with it.
      for (std::size_t i = 0; i < alns->size(); ++i) {
        auto& aln = (*alns)[i];
        aln->loop().spawn(serverAcceptLoopAsync(*f, aln, info, monitor));
        if (i == 0) {
          ln = platform::exec::blocking(aln);
        } else {
          res.listeners.push_back(platform::exec::blocking(aln));
        }
      }
    } else {
      ln = platform::net::listenTcp(b.Addr);
      if (!ln) {
        pt::SmethodError(name, ln.error().text());
        continue;
      }
      if (auto st = base::spawnDetached([f = *f, l = *ln, info, monitor] { serverAcceptLoop(f, l, info, monitor); });
          !st) {
        (void)(*ln)->close();
        pt::SmethodError(name, st.error().text());
        continue;
      }
    }
    const std::string addr = (*ln)->addr().text;
    pt::SmethodArgs(name, addr, (*f)->Args());
    log::Infof("{} - registered listener: {}", name, log::ElideAddr(addr));
    res.listeners.push_back(*ln);
    res.launched = true;
  }
  pt::SmethodsDone();
  return res;
}

void serverAcceptLoop(std::shared_ptr<transports::ServerFactory> f, ListenerPtr ln, ServerInfoPtr info,
                      MonitorPtr monitor) {
  acceptLoop(f->transport().Name(), ln, [&](const ConnPtr& conn) {
    return base::spawnDetached([f, conn, info, monitor] { serverHandler(f, conn, info, monitor); });
  });
}

platform::exec::Task<void> serverAcceptLoopAsync(std::shared_ptr<transports::ServerFactory> f,
                                                 platform::exec::AsyncListenerPtr ln, ServerInfoPtr info,
                                                 MonitorPtr monitor) {
  co_await acceptLoopAsync(std::move(ln), [&](const platform::exec::AsyncConnPtr& conn) {
    // The handler runs on the loop the connection landed on.
    conn->loop().spawn(serverHandlerAsync(f, conn, info, monitor));
  });
}

platform::exec::Task<void> serverHandlerAsync(std::shared_ptr<transports::ServerFactory> f,
                                              platform::exec::AsyncConnPtr conn, ServerInfoPtr info,
                                              MonitorPtr monitor) {
  AsyncHandlerScope scope(std::move(monitor), conn);
  const std::string name = f->transport().Name();
  const std::string remoteText = conn->remoteAddr().text;
  const std::string addrStr = log::ElideAddr(remoteText);

  log::Infof("{}({}) - new connection", name, addrStr);

  auto wrapped = co_await f->WrapConnAsync(conn);
  if (!wrapped) {
    log::Warnf("{}({}) - handshake failed: {}", name, addrStr, log::ElideError(wrapped.error()));
    co_return;
  }
  platform::exec::AsyncConnPtr tconn = *wrapped;

  auto orConn = co_await pt::dialOrAsync(*info, remoteText, name);
  if (!orConn) {
    log::Errorf("{}({}) - failed to connect to ORPort: {}", name, addrStr, log::ElideError(orConn.error()));
    (void)tconn->close();
    co_return;
  }
  scope.outgoing = *orConn;

  if (auto st = co_await platform::exec::relay(scope.outgoing, tconn); !st) {
    log::Warnf("{}({}) - closed connection: {}", name, addrStr, log::ElideError(st.error()));
  } else {
    log::Infof("{}({}) - closed connection", name, addrStr);
  }
}

void serverHandler(std::shared_ptr<transports::ServerFactory> f, ConnPtr conn, ServerInfoPtr info,
                   MonitorPtr monitor) {
  HandlerScope scope(std::move(monitor), conn);
  const std::string name = f->transport().Name();
  // The full address is needed for DialOr below; log lines use only the elided form.
  const std::string remoteText = conn->remoteAddr().text;
  const std::string addrStr = log::ElideAddr(remoteText);

  log::Infof("{}({}) - new connection", name, addrStr);

  // Comes before the ORPort is dialled, so a peer that fails the handshake never causes a
  // connection there. For zarn4 a failed call can take a while, because it returns only after the
  // delayed close.
  auto wrapped = f->WrapConn(conn);
  if (!wrapped) {
    log::Warnf("{}({}) - handshake failed: {}", name, addrStr, log::ElideError(wrapped.error()));
    return;
  }
  ConnPtr tconn = *wrapped;

  // Passes the peer's address and the method name along with the connection. On failure the
  // wrapped connection is closed explicitly, as the scope holds only the raw one beneath it.
  auto orConn = pt::DialOr(*info, remoteText, name);
  if (!orConn) {
    log::Errorf("{}({}) - failed to connect to ORPort: {}", name, addrStr, log::ElideError(orConn.error()));
    (void)tconn->close();
    return;
  }
  scope.outgoing = *orConn;

  // Relays between the ORPort and the wrapped connection, not conn itself, so the data passes
  // through the transport's framing.
  if (auto st = copyLoop(scope.outgoing, tconn); !st) {
    log::Warnf("{}({}) - closed connection: {}", name, addrStr, log::ElideError(st.error()));
  } else {
    log::Infof("{}({}) - closed connection", name, addrStr);
  }
}

}  // namespace zarn4::zarn4proxy
