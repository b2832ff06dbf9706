#pragma once
// A transport whose two sides are one handshake run over the dialled or accepted connection,
// with no per-connection arguments to carry: the shape of the unauthenticated methods.

#include <memory>
#include <optional>
#include <string>

#include "zarn4/transports/base/base.hpp"

namespace zarn4::transports {

// Method supplies:
//   static constexpr const char* kName;
//   static base::Result<ConnPtr> wrap(ConnPtr conn, bool isInitiator);  // runs the handshake
//   static Task<Result<AsyncConnPtr>> wrapServerAsync(AsyncConnPtr conn);  // the same on the loops
//   static base::Status checkArgs(const pt::Args& args);  // client arguments, server options
template <class Method>
class HandshakeTransport final : public Transport {
 public:
  base::Result<std::shared_ptr<transports::ClientFactory>> ClientFactory(
      const std::string&) override {
    return std::make_shared<Client>(*this);
  }
  std::string Name() const override { return Method::kName; }
  base::Result<std::shared_ptr<transports::ServerFactory>> ServerFactory(
      const std::string&, const std::optional<pt::Args>& options) override {
    if (options) TRY(Method::checkArgs(*options));
    return std::make_shared<Server>(*this);
  }

 private:
  class Client final : public transports::ClientFactory {
   public:
    explicit Client(Transport& t) : t_(t) {}
    base::Result<ParsedArgsPtr> ParseArgs(const pt::Args& args) override {
      TRY(Method::checkArgs(args));
      return parsedArgs([](const std::string& network, const std::string& address,
                           const DialFunc& dial) -> base::Result<ConnPtr> {
        ConnPtr conn = TRY(dial(network, address));
        auto wrapped = Method::wrap(conn, true);
        if (!wrapped) (void)conn->close();
        return wrapped;
      });
    }
    Transport& transport() override { return t_; }

   private:
    Transport& t_;
  };

  class Server final : public transports::ServerFactory {
   public:
    explicit Server(Transport& t) : t_(t) {}
    const std::optional<pt::Args>& Args() const override { return args_; }
    Transport& transport() override { return t_; }
    base::Result<ConnPtr> WrapConn(ConnPtr conn) override {
      return Method::wrap(std::move(conn), false);
    }
    bool wrapsAsync() const override { return true; }
    platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> WrapConnAsync(
        platform::exec::AsyncConnPtr conn) override {
      return Method::wrapServerAsync(std::move(conn));
    }

   private:
    Transport& t_;
    std::optional<pt::Args> args_;  // nothing to publish
  };
};

}  // namespace zarn4::transports
