#pragma once
// The zarn4 method: an authenticated key exchange whose keys travel as Elligator 2
// representatives, then secretbox frames with masked lengths, burst padding and optional
// timing obfuscation.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zarn4/transports/base/base.hpp"
#include "zarn4/transports/zarn4/conn.hpp"
#include "zarn4/transports/zarn4/state.hpp"

namespace zarn4::transports::zarn4 {

inline constexpr std::string_view kTransportName = "zarn4";
inline constexpr auto kReplayTtl = std::chrono::hours(3);

class Transport final : public transports::Transport {
 public:
  base::Result<std::shared_ptr<transports::ClientFactory>> ClientFactory(
      const std::string& stateDir) override;
  std::string Name() const override { return std::string(kTransportName); }
  base::Result<std::shared_ptr<transports::ServerFactory>> ServerFactory(
      const std::string& stateDir, const std::optional<pt::Args>& options) override;
};

// The parsed arguments of one client connection, and its dial.
class ClientDialer final : public transports::ParsedArgs {
 public:
  explicit ClientDialer(ClientArgs args) : args_(std::move(args)) {}
  base::Result<ConnPtr> dial(const std::string& network, const std::string& address,
                             const DialFunc& dial) const override;
  bool handshakesAsync() const override { return true; }
  platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> handshakeAsync(
      platform::exec::AsyncConnPtr conn) const override;
  const ClientArgs& args() const { return args_; }

 private:
  ClientArgs args_;
};

class ClientFactory final : public transports::ClientFactory {
 public:
  explicit ClientFactory(transports::Transport& t) : transport_(t) {}
  // "cert", or "node-id" and "public-key"; then "iat-mode". Yields a ClientDialer.
  base::Result<transports::ParsedArgsPtr> ParseArgs(const pt::Args& args) override;
  transports::Transport& transport() override { return transport_; }

 private:
  transports::Transport& transport_;
};

class ServerFactory final : public transports::ServerFactory {
 public:
  ServerFactory(transports::Transport& t, ServerContext ctx, pt::Args args)
      : transport_(t), ctx_(std::move(ctx)), args_(std::move(args)) {}
  const std::optional<pt::Args>& Args() const override { return args_; }
  transports::Transport& transport() override { return transport_; }
  // Safe from many handler threads at once; a failed handshake returns only after the
  // silent delayed close.
  base::Result<ConnPtr> WrapConn(ConnPtr conn) override;
  bool wrapsAsync() const override { return true; }
  platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> WrapConnAsync(
      platform::exec::AsyncConnPtr conn) override;
  const ServerContext& context() const { return ctx_; }

 private:
  transports::Transport& transport_;
  ServerContext ctx_;
  std::optional<pt::Args> args_;
};

// The server context for a bridge state: seeds, replay filter and close delay.
base::Result<ServerContext> newServerContext(const ServerState& st);

}  // namespace zarn4::transports::zarn4
