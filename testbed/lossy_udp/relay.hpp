#pragma once
// A UDP relay between clients and one target: each datagram may be lost (a chance per
// direction), is held for a fixed delay, and some are held longer so that later ones
// overtake them. Every client address gets its own socket toward the target, so the target
// sees one sender per client. What waits in the relay is bounded in bytes; past the bound,
// datagrams are dropped as a full router queue would. IPv4 only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/thread.hpp"

namespace testbed::lossy_udp {

struct Config {
  std::string listen = "127.0.0.1:0";
  std::string target;       // IP:PORT
  double lossUp = 0;        // client to target
  double lossDown = 0;      // target to client
  int delayMs = 0;          // added in each direction
  double reorder = 0;       // share of datagrams held back
  int reorderMs = 5;        // how much longer those are held
  int rcvBuf = 0;           // receive buffer of the relay's sockets; 0 keeps a deep one
  std::uint64_t seed = 1;
  std::size_t maxHeldBytes = 32u << 20;
};

struct Counts {
  std::uint64_t passed = 0, lost = 0, reordered = 0, overflowed = 0;
};

class Relay {
 public:
  static base::Result<std::unique_ptr<Relay>> start(const Config& cfg);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The address clients send to.
  const std::string& addr() const { return addr_; }
  Counts counts() const;

 private:
  struct State;
  explicit Relay(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
  std::string addr_;
  base::Thread thread_;
};

}  // namespace testbed::lossy_udp
