#pragma once
// The far end of a wendle session, as a program of the testbed: proxy connections (plain TCP
// here, one byte stream per proxy) open with Token and the client id; every connection of one
// client id feeds one KCP server session through a packet queue of that client, the
// multiplexer's server side runs over it, and each stream is relayed to the OR port.
// Answers go back as encapsulation records with padding records mixed in, cut into writes
// whose boundaries do not follow the records.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "platform/mux/mux.hpp"
#include "platform/net/conn.hpp"
#include "wendle/common/turbotunnel/clientid.hpp"

namespace testbed::wendle_bridge {

struct Config {
  std::string listen = "127.0.0.1:0";
  // Opens the connection a stream is relayed to (an OR port, or an Extended OR port).
  std::function<base::Result<platform::net::ConnPtr>()> dialOr;
  std::uint64_t seed = 1;  // padding and write cuts
};

struct Stats {
  std::atomic<std::uint64_t> proxies{0}, streams{0}, badTokens{0}, paddingRecords{0};
  // Streams whose end (FIN) arrived from the client after all their bytes.
  std::atomic<std::uint64_t> streamEnds{0};
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  static base::Result<std::shared_ptr<Bridge>> start(Config cfg);
  explicit Bridge(Config cfg);
  ~Bridge();

  platform::net::Addr addr() const;
  // Stops accepting, ends every proxy connection, session and relay, and waits (up to 10 s)
  // for their threads to finish.
  void close();
  // Ends the proxy connections open now (a proxy that goes away); sessions live on.
  void dropProxies();
  std::size_t clients() const;
  const Stats& stats() const { return stats_; }

  struct Client;

 private:
  // Starts fn on a thread that close() waits for.
  bool spawnTask(std::function<void()> fn);
  void relay(platform::mux::StreamPtr st);
  void acceptLoop();
  void handleProxy(platform::net::ConnPtr c);
  std::shared_ptr<Client> client(const wendle::common::turbotunnel::ClientID& id);
  void forget(const wendle::common::turbotunnel::ClientID& id);

  Config cfg_;
  platform::net::ListenerPtr ln_;
  Stats stats_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<platform::net::Conn*, platform::net::ConnPtr> proxies_, orConns_;
  base::WaitGroup tasks_;
  std::map<std::string, std::shared_ptr<Client>> clients_;
  std::uint64_t nextSeed_;
};

}  // namespace testbed::wendle_bridge
