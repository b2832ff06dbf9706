/*
 * Hands out client and server factories for one connection, with no wrapper left around it
 * afterwards. The closure returned by ParseArgs dials and writes the greeting, and WrapConn reads
 * it back and compares it before returning the same connection. Both factories keep a plain
 * reference to the Pass that made them, so that object must outlive them.
 */
#include "testbed/passthrough/passthrough.hpp"

#include <chrono>

#include "platform/net/tcp.hpp"
#include "zarn4/transports/registry.hpp"

namespace testbed::passthrough {
namespace {

using namespace zarn4::transports;

class Pass;

class Client final : public ClientFactory {
 public:
  explicit Client(Transport& t) : t_(t) {}
  base::Result<ParsedArgsPtr> ParseArgs(const pt::Args& args) override {
    if (args.Get("reject")) return base::fail("argument reject is set");
    return parsedArgs([](const std::string& network, const std::string& address,
                         const DialFunc& dial) -> base::Result<ConnPtr> {
      ConnPtr c = TRY(dial(network, address));
      // The caller receives only an error when the greeting can't be written, so the new
      // connection has to be closed here.
      if (auto st = c->write(base::asBytes(kHello)); !st) {
        (void)c->close();
        return base::fail(st.error());
      }
      return c;
    });
  }
  Transport& transport() override { return t_; }

 private:
  Transport& t_;
};

class Server final : public ServerFactory {
 public:
  explicit Server(Transport& t) : t_(t) {
    pt::Args a;
    a.Add("cert", "a=b");
    a.Add("iat-mode", "0");
    args_ = a;
  }
  const std::optional<pt::Args>& Args() const override { return args_; }
  Transport& transport() override { return t_; }
  base::Result<ConnPtr> WrapConn(ConnPtr conn) override {
    // The deadline bounds the wait for a silent client and must be cleared again, or it would also
    // cut off later reads on the returned connection. Exactly 8 bytes are read, so data sent right
    // behind the greeting stays unread for the caller.
    TRY(conn->setReadDeadline(base::deadlineIn(std::chrono::seconds(5))));
    std::uint8_t got[kHello.size()];
    TRY(platform::net::readFull(*conn, got));
    TRY(conn->setReadDeadline(base::kNoDeadline));
    if (base::asText(got) != kHello) return base::fail(base::Error::protocol("bad greeting"));
    return conn;
  }

 private:
  Transport& t_;
  std::optional<pt::Args> args_;
};

class Pass final : public Transport, public std::enable_shared_from_this<Pass> {
 public:
  Pass(std::string name, bool clientOnly) : name_(std::move(name)), clientOnly_(clientOnly) {}
  // Inside this class the name ClientFactory means this method, so the return type is written
  // fully qualified.
  base::Result<std::shared_ptr<zarn4::transports::ClientFactory>> ClientFactory(const std::string&) override {
    return std::make_shared<Client>(*this);
  }
  std::string Name() const override { return name_; }
  base::Result<std::shared_ptr<zarn4::transports::ServerFactory>> ServerFactory(
      const std::string&, const std::optional<pt::Args>& options) override {
    if (clientOnly_) return base::fail("server not supported");
    if (options && options->Get("fail")) return base::fail("option fail is set");
    return std::make_shared<Server>(*this);
  }

 private:
  std::string name_;
  bool clientOnly_;
};

}  // namespace

TransportPtr make(std::string name, bool clientOnly) {
  return std::make_shared<Pass>(std::move(name), clientOnly);
}

base::Status registerAll() {
  TRY(Register(make("passthrough")));
  TRY(Register(make("passthrough2")));
  return Register(make("clientonly", true));
}

}  // namespace testbed::passthrough
