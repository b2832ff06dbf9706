#pragma once
// The wendle world as real programs, shared by the end-to-end tests, the demo and the
// benchmarks: the testbed broker (HTTPS with a test CA), volunteer proxies on our WebRTC stack
// or in headless chromium, the bridge in front of an echoing OR port, optionally the AMP cache
// and the fronting stand-ins, and wendle-client run as the daemon runs it.

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "testbed/wendle/front.hpp"
#include "testbed/wendle/https_server.hpp"

namespace testbed::wendle {

// Moves the calling process (call it before any thread exists) into a network namespace of its
// own with loopback up and a veth pair inside it (198.18.0.1 and 198.18.0.2), so that WebRTC
// stacks gather real candidates and nothing can leave the machine. Needs root.
base::Status enterPrivateNetwork();

// One SOCKS connection through wendle-client at socksAddr to the echoing OR port: n bytes of
// the stream fixed by seed each way at once; true when they came back whole.
bool echoSession(const std::string& socksAddr, std::size_t n, std::uint64_t seed);

class World {
 public:
  // bin: the directory of the programs; dir: a fresh directory for keys, state and logs.
  World(std::string bin, std::string dir) : bin_(std::move(bin)), dir_(std::move(dir)) {}
  ~World();

  // Test CA, echoing OR port, bridge, broker and nproxies proxies on our stack.
  base::Status start(int nproxies);
  base::Status addProxy(std::vector<std::string> extraArgs = {});
  // Ends proxy i with sig (SIGKILL: it goes silent; SIGTERM: it closes its peers) and forgets it.
  void killProxy(std::size_t i, int sig = SIGKILL);
  base::Status addBrowserProxy();
  base::Status startAmpCache();
  base::Status startFront();

  // The broker's behaviour from now on ("normal", "error TEXT", "status CODE", ...).
  base::Status brokerMode(const std::string& mode);
  // The broker's counters as JSON text.
  base::Result<std::string> brokerStats();

  // wendle-client as the daemon starts it, with extra environment on top.
  base::Result<std::unique_ptr<kelvo::Child>> startClient(std::vector<std::string> args,
                                                          kelvo::Env extra = {});

  std::string brokerURL() const;  // https://localhost:PORT
  std::string ampCacheURL() const;
  const std::string& caFile() const { return pki_.caFile; }
  const std::string& dir() const { return dir_; }
  NginxFront* front() const { return front_.get(); }
  kelvo::Env baseEnv() const;
  std::size_t proxies() const { return proxies_.size(); }
  kelvo::Child* bridge() const { return bridge_.get(); }
  const std::string& bridgeAddr() const { return bridgeAddr_; }

 private:
  std::string sub(const std::string& name) const;
  std::string bin_, dir_;
  TestPki pki_;
  std::unique_ptr<kelvo::OrPort> orport_;
  std::unique_ptr<kelvo::Child> bridge_, broker_, ampcache_;
  std::vector<std::unique_ptr<kelvo::Child>> proxies_;
  std::unique_ptr<NginxFront> front_;
  std::string bridgeAddr_, brokerAddr_, ampcacheAddr_;
};

}  // namespace testbed::wendle
