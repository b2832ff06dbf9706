#include "zarn4/transports/zarn4/zarn4.hpp"

#include "zarn4/transports/zarn4/async_conn.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "zarn4/transports/base/host_flags.hpp"

namespace zarn4::transports::zarn4 {
namespace {

namespace skeld = common::skeld;
using base::fail;
using base::Result;

base::Error missingArgument(std::string_view key) {
  return base::Error(fmt::format("missing argument '{}'", key));
}

// The decimal integer the text holds (one optional sign, digits only), or nothing. Digits
// beyond the 64-bit range give the nearest end of it, so the error names a number that shows
// which way the text was out of range.
std::optional<long long> atoi(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Tested before the range error because from_chars moves p past all the digits even on overflow.
  // Twenty nines therefore reach the limit below, while the same digits followed by a letter give
  // nothing.
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    return s[0] == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

// The factory holds a reference to this Transport, not a copy, so the Transport must outlive it.
Result<std::shared_ptr<transports::ClientFactory>> Transport::ClientFactory(const std::string&) {
  return std::make_shared<zarn4::ClientFactory>(*this);
}

Result<std::shared_ptr<transports::ServerFactory>> Transport::ServerFactory(
    const std::string& stateDir, const std::optional<pt::Args>& options) {
  auto st = TRY(serverStateFromArgs(stateDir, options));
  auto ctx = TRY(newServerContext(st));
  pt::Args published;
  // Only the cert and the mode are published; the private key and the seed stay in the context.
  published.Add("cert", st.cert.text());
  published.Add("iat-mode", std::to_string(st.iatMode));
  return std::make_shared<zarn4::ServerFactory>(*this, std::move(ctx), std::move(published));
}

Result<ServerContext> newServerContext(const ServerState& st) {
  ServerContext ctx{.nodeID = st.nodeID, .identityKey = st.identityKey, .lenSeed = st.drbgSeed};
  // Mode 0 leaves iatSeed unset, and that in turn leaves iatDist unset below.
  if (st.iatMode != 0) ctx.iatSeed = iatSeedFrom(st.drbgSeed);
  ctx.iatMode = st.iatMode;
  ctx.replayFilter = TRY(common::replayfilter::ReplayFilter::New(kReplayTtl));
  // The first draw of a generator over the bridge's seed: the same identity always closes
  // failed handshakes after the same delay.
  common::drbg::SeededRand rng(st.drbgSeed);
  ctx.closeDelay = rng.intn(60);

  // The flag is read once, so both distributions use the same setting and a later change does not
  // reach this context.
  ctx.distBiased = transports::zarn4DistBias().load();
  ctx.lenDist = std::make_shared<const common::probdist::WeightedDist>(
      st.drbgSeed, 0, kLenDistMax, ctx.distBiased);
  if (ctx.iatSeed) {
    ctx.iatDist = std::make_shared<const common::probdist::WeightedDist>(
        *ctx.iatSeed, 0, kIatDistMax, ctx.distBiased);
  }
  return ctx;
}

Result<transports::ParsedArgsPtr> ClientFactory::ParseArgs(const pt::Args& args) {
  skeld::NodeID nodeID;
  skeld::PublicKey publicKey;
  // A cert takes precedence: when it is present, node-id and public-key are not looked at.
  if (auto cert = args.Get("cert")) {
    auto c = TRY(ServerCert::fromText(*cert));
    nodeID = c.nodeID();
    publicKey = c.publicKey();
  } else {
    auto id = args.Get("node-id");
    if (!id) return fail(missingArgument("node-id"));
    nodeID = TRY(skeld::NodeIDFromHex(*id));
    auto pk = args.Get("public-key");
    if (!pk) return fail(missingArgument("public-key"));
    publicKey = TRY(skeld::PublicKeyFromHex(*pk));
  }
  auto iat = args.Get("iat-mode");
  if (!iat) return fail(missingArgument("iat-mode"));
  auto mode = atoi(*iat);
  // The limits atoi returns for overlong numbers lie outside 0 to 2, so they are refused here,
  // before the cast to int.
  if (!mode || *mode < 0 || *mode > 2) {
    return fail(fmt::format("invalid iat-mode '{}'", mode.value_or(0)));
  }
  // Each call makes its own session key pair, which the dialer then carries. ClientHandshake needs
  // a pair that has a representative.
  auto sessionKey = TRY(skeld::NewKeypair(true));
  return std::make_shared<const ClientDialer>(
      ClientArgs{nodeID, publicKey, sessionKey, static_cast<int>(*mode)});
}

Result<ConnPtr> ClientDialer::dial(const std::string& network, const std::string& address,
                                   const DialFunc& dial) const {
  ConnPtr conn = TRY(dial(network, address));
  // conn is kept here so that it can be closed if the handshake fails; the caller gets only the
  // error and has nothing to close.
  auto c = Zarn4Conn::client(conn, args_);
  if (!c) {
    (void)conn->close();
    return fail(c.error());
  }
  return ConnPtr(std::move(*c));
}

platform::exec::Task<Result<platform::exec::AsyncConnPtr>> ClientDialer::handshakeAsync(
    platform::exec::AsyncConnPtr conn) const {
  auto c = co_await AsyncZarn4Conn::client(conn, args_);
  if (!c) {
    (void)conn->close();
    co_return fail(c.error());
  }
  co_return platform::exec::AsyncConnPtr(std::move(*c));
}

platform::exec::Task<Result<platform::exec::AsyncConnPtr>> ServerFactory::WrapConnAsync(
    platform::exec::AsyncConnPtr conn) {
  auto c = co_await AsyncZarn4Conn::server(std::move(conn), ctx_, base::Clock::now());
  CO_TRY(c);
  co_return platform::exec::AsyncConnPtr(std::move(*c));
}

Result<ConnPtr> ServerFactory::WrapConn(ConnPtr conn) {
  // Taken before the handshake begins, so that a delay measured from it includes the time the
  // handshake took.
  auto start = base::Clock::now();
  auto c = TRY(Zarn4Conn::server(std::move(conn), ctx_, start));
  return ConnPtr(std::move(c));
}

}  // namespace zarn4::transports::zarn4
