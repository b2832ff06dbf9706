#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/exec/conn.hpp"
#include "platform/net/socket.hpp"

namespace platform::exec {

using base::Error;
using base::fail;
using base::Result;

Task<Result<std::vector<net::IpAddr>>> lookupHost(std::string host) {
  if (auto ip = net::IpAddr::parse(host)) co_return std::vector<net::IpAddr>{*ip};
  // The system's resolver blocks: every lookup of the process goes to the one thread that
  // the first loop's resolver keeps, whatever loop asks.
  Loop& first = Executor::get().loop(0);
  co_await asio::post(first.context(), asio::bind_executor(first.context(), asio::use_awaitable));
  std::error_code ec;
  asio::ip::tcp::resolver::results_type found;
  {
    asio::ip::tcp::resolver resolver(first.context());
    std::tie(ec, found) = co_await resolver.async_resolve(host, "", asio::ip::tcp::resolver::flags(),
                                                          asio::experimental::as_tuple(asio::use_awaitable));
  }
  // The answer resumes this coroutine on its own loop again, where what it dials must live.
  if (ec) {
    std::string reason = ec == asio::error::host_not_found || ec == asio::error::no_data ? "no such host" : ec.message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    co_return fail(Error::lookup(host, "", reason));
  }
  // IPv4 first, as the blocking lookup orders them.
  std::vector<net::IpAddr> v4, v6;
  for (const auto& entry : found) {
    const auto a = entry.endpoint().address();
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      v4.push_back(net::IpAddr::fromV4Bytes(b.data()));
    } else {
      const auto b = a.to_v6().to_bytes();
      v6.push_back(net::IpAddr::fromV6Bytes(b.data()));
    }
  }
  std::vector<net::IpAddr> out;
  for (auto* group : {&v4, &v6}) {
    for (const auto& a : *group) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  if (out.empty()) co_return fail(Error::lookup(host, "", "no such host"));
  co_return out;
}

Task<Result<AsyncConnPtr>> dial(std::string network, std::string address, base::Deadline deadline) {
  auto opErr = [&](Error cause) { return fail(Error::netOp("dial", network, "", address, std::move(cause))); };
  auto fam = net::detail::parseNetwork(network, "tcp");
  CO_TRY(fam);
  auto hp = net::splitHostPort(address);
  if (!hp) co_return opErr(hp.error());
  auto port = net::parsePort(hp->port);
  if (!port) co_return opErr(Error::address("invalid port", address));
  auto ips = co_await lookupHost(hp->host);
  if (!ips) co_return opErr(ips.error());
  std::optional<Error> first;
  for (const net::IpAddr& ip : *ips) {
    if ((*fam == net::detail::Family::v4 && !ip.isV4()) || (*fam == net::detail::Family::v6 && ip.isV4())) continue;
    auto c = co_await dialTcp(net::TcpAddr{ip, *port}, deadline);
    if (c) co_return c;
    if (!first) first = c.error();
  }
  if (first) co_return fail(*first);
  co_return opErr(Error::address("no suitable address found", address));
}

}  // namespace platform::exec
