#pragma once
// The interfaces through which the host drives every obfuscating transport.
//
// Who closes a connection when setting up a transport fails:
// - ClientFactory::Dial owns the connection it opened through `dial`. When anything after
//   that fails (arguments, handshake), Dial closes it before returning the error; the caller
//   has nothing to close. On success the returned Conn owns it: closing one closes both.
// - ServerFactory::WrapConn borrows the accepted connection until it succeeds. On failure the
//   caller closes it; a transport may close it first (zarn4 does, after a delay that hides
//   the failure from probes), and a second close is harmless. On success the returned Conn
//   owns it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/exec/conn.hpp"
#include "platform/net/conn.hpp"
#include "pt/pt.hpp"

namespace zarn4::transports {

using platform::net::ConnPtr;

// Opens the underlying connection of a client dial: plain TCP or an upstream proxy.
using DialFunc = std::function<base::Result<ConnPtr>(const std::string& network,
                                                     const std::string& address)>;

class Transport;

// One connection's checked arguments, bound to the method that checked them: Dial runs that
// method's own client dial with them, so no factory is ever handed arguments it cannot read.
class ParsedArgs {
 public:
  virtual ~ParsedArgs() = default;
  // Opens the connection with dial and runs the client handshake over it; closes the
  // dialled connection on failure.
  virtual base::Result<ConnPtr> dial(const std::string& network, const std::string& address,
                                     const DialFunc& dial) const = 0;
  // Whether handshakeAsync is offered. Without it the host runs dial on a thread of its own.
  virtual bool handshakesAsync() const { return false; }
  // The client handshake as a coroutine on the loop of conn, which the host has dialled itself
  // (directly or through the upstream proxy); closes conn on failure. The caller keeps these
  // arguments alive until it resumes.
  virtual platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> handshakeAsync(
      platform::exec::AsyncConnPtr conn) const {
    (void)conn->close();
    co_return base::fail("no handshake on the loops for this transport");
  }
};
using ParsedArgsPtr = std::shared_ptr<const ParsedArgs>;

// A ParsedArgs whose dial is fn(network, address, dial); fn holds the parsed values.
template <class F>
ParsedArgsPtr parsedArgs(F fn) {
  class Impl final : public ParsedArgs {
   public:
    explicit Impl(F f) : f_(std::move(f)) {}
    base::Result<ConnPtr> dial(const std::string& network, const std::string& address,
                               const DialFunc& d) const override {
      return f_(network, address, d);
    }

   private:
    F f_;
  };
  return std::make_shared<const Impl>(std::move(fn));
}

// The same with the client handshake on the loops: handshake(conn) returns a
// Task<Result<AsyncConnPtr>> (a coroutine that takes what it keeps by value); a conn it fails
// on is closed here.
template <class F, class H>
ParsedArgsPtr parsedArgs(F dialFn, H handshake) {
  class Impl final : public ParsedArgs {
   public:
    Impl(F f, H h) : f_(std::move(f)), h_(std::move(h)) {}
    base::Result<ConnPtr> dial(const std::string& network, const std::string& address,
                               const DialFunc& d) const override {
      return f_(network, address, d);
    }
    bool handshakesAsync() const override { return true; }
    platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> handshakeAsync(
        platform::exec::AsyncConnPtr conn) const override {
      auto r = co_await h_(conn);
      if (!r) (void)conn->close();
      co_return r;
    }

   private:
    F f_;
    H h_;
  };
  return std::make_shared<const Impl>(std::move(dialFn), std::move(handshake));
}

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  // Dials address with dial and runs the client handshake; the result carries plain data.
  // Closes the dialled connection itself on failure.
  base::Result<ConnPtr> Dial(const std::string& network, const std::string& address,
                             const DialFunc& dial, const ParsedArgsPtr& args) {
    if (!args) return base::fail("dial without parsed arguments");
    return args->dial(network, address, dial);
  }
  // Checks the SOCKS arguments and binds them to this method's dial.
  virtual base::Result<ParsedArgsPtr> ParseArgs(const pt::Args& args) = 0;
  virtual Transport& transport() = 0;
};

class ServerFactory {
 public:
  virtual ~ServerFactory() = default;
  // Arguments that clients need, published after "ARGS:".
  virtual const std::optional<pt::Args>& Args() const = 0;
  virtual Transport& transport() = 0;
  // Runs the server handshake on an accepted connection, which the caller closes on failure.
  virtual base::Result<ConnPtr> WrapConn(ConnPtr conn) = 0;
  // Whether WrapConnAsync is offered: the handshake as a coroutine on the accepted
  // connection's loop, with the same ownership as WrapConn. Without it the host runs
  // WrapConn on a thread of its own.
  virtual bool wrapsAsync() const { return false; }
  virtual platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> WrapConnAsync(
      platform::exec::AsyncConnPtr) {
    co_return base::fail("no handshake on the loops for this transport");
  }
};

// One instance per method; stateless.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<std::shared_ptr<transports::ClientFactory>> ClientFactory(
      const std::string& stateDir) = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<std::shared_ptr<transports::ServerFactory>> ServerFactory(
      const std::string& stateDir, const std::optional<pt::Args>& options) = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

}  // namespace zarn4::transports
