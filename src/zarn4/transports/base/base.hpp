#pragma once
// The interfaces through which the host drives every obfuscating transport.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/net/conn.hpp"
#include "pt/pt.hpp"

namespace zarn4::transports {

using platform::net::ConnPtr;

// Opens the underlying connection of a client dial: plain TCP or an upstream proxy.
using DialFunc = std::function<base::Result<ConnPtr>(const std::string& network,
                                                     const std::string& address)>;

class Transport;

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  // Dials address with dial and runs the client handshake; the result carries plain data.
  virtual base::Result<ConnPtr> Dial(const std::string& network, const std::string& address,
                                     const DialFunc& dial, const std::any& args) = 0;
  // Checks and converts the SOCKS arguments into a value only this factory understands.
  virtual base::Result<std::any> ParseArgs(const pt::Args& args) = 0;
  virtual Transport& transport() = 0;
};

class ServerFactory {
 public:
  virtual ~ServerFactory() = default;
  // Arguments that clients need, published after "ARGS:".
  virtual const std::optional<pt::Args>& Args() const = 0;
  virtual Transport& transport() = 0;
  // Runs the server handshake on an accepted connection.
  virtual base::Result<ConnPtr> WrapConn(ConnPtr conn) = 0;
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
