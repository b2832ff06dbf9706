#include "zarn4/transports/drovik/drovik.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/encoding/encoding.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/common/drbg/drbg.hpp"

namespace zarn4::transports::drovik {

namespace csrand = common::csrand;
using platform::net::ConnPtr;

namespace {

class ClientFactoryImpl final : public transports::ClientFactory {
 public:
  ClientFactoryImpl(Transport& t, std::shared_ptr<TicketStore> store)
      : t_(t), store_(std::move(store)) {}

  base::Result<ParsedArgsPtr> ParseArgs(const pt::Args& args) override {
    ClientArgs ca;
    ca.kB = TRY(parsePassword(args));
    // The session key is made by the handshake that needs one: a ticket handshake does not.
    return parsedArgs(
        [ca, store = store_](const std::string& network, const std::string& address,
                             const DialFunc& dial) -> base::Result<ConnPtr> {
          ConnPtr conn = TRY(dial(network, address));
          auto wrapped = newClientConn(conn, ca, store);
          if (!wrapped) {
            (void)conn->close();
            return base::fail(wrapped.error());
          }
          return ConnPtr(*wrapped);
        },
        [ca, store = store_](platform::exec::AsyncConnPtr conn) {
          return clientHandshakeAsync(std::move(conn), ca, store);
        });
  }

  Transport& transport() override { return t_; }

 private:
  Transport& t_;
  std::shared_ptr<TicketStore> store_;
};

class DrovikTransport final : public Transport {
 public:
  base::Result<std::shared_ptr<transports::ClientFactory>> ClientFactory(
      const std::string& stateDir) override {
    auto store = TRY(TicketStore::load(stateDir));
    return std::make_shared<ClientFactoryImpl>(*this, std::move(store));
  }
  std::string Name() const override { return kTransportName; }
  base::Result<std::shared_ptr<transports::ServerFactory>> ServerFactory(
      const std::string&, const std::optional<pt::Args>&) override {
    return base::fail("server not supported");
  }
};

}  // namespace

TransportPtr newTransport() { return std::make_shared<DrovikTransport>(); }

base::Result<SharedSecret> parsePassword(const pt::Args& args) {
  auto text = args.Get("password");
  if (!text) return base::fail("missing argument 'password'");
  auto raw = platform::encoding::base32Decode(*text, platform::encoding::kBase32Std);
  if (!raw) return base::fail(fmt::format("failed to decode password: {}", raw.error().text()));
  // 20 bytes are 32 base32 characters; the check also keeps the memcpy below within raw.
  if (raw->size() != kSharedSecretLength) {
    return base::fail(fmt::format("password length {} is invalid", raw->size()));
  }
  SharedSecret kB;
  std::memcpy(kB.data(), raw->data(), kB.size());
  platform::crypto::wipe(*raw);
  return kB;
}

base::Result<std::shared_ptr<DkConn>> newClientConn(ConnPtr inner, const ClientArgs& args,
                                                    std::shared_ptr<TicketStore> store,
                                                    base::Duration timeout) {
  common::drbg::Seed seed;
  TRY(csrand::bytes(seed.bytes));
  // Targets run from 21, the size of an empty packet, to 1448, a full segment; the random seed
  // holds until the server sends a prngSeed packet.
  auto lenDist = std::make_shared<common::probdist::WeightedDist>(seed, kMinBurstTarget,
                                                                  kMaxBurstTarget, true);
  auto conn = std::make_shared<DkConn>(inner, false, std::move(lenDist), store);
  // Set on inner because DkConn refuses deadlines; one limit covers the whole handshake, and it is
  // lifted afterwards so that it does not cut off later reads.
  TRY(inner->setDeadline(base::deadlineIn(timeout)));
  TRY(clientHandshake(*conn, args.kB, args.sessionKey, *store));
  TRY(inner->setDeadline(base::kNoDeadline));
  return conn;
}

}  // namespace zarn4::transports::drovik
