#pragma once
// The testbed volunteer proxy on our WebRTC stack, as the answering side: polls the broker
// for client offers, answers them, and relays each data channel to the bridge over TCP (bytes
// of client messages in order one way, bridge bytes as messages the other way).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "testbed/wendle/hostile.hpp"

namespace testbed::wendle {

class VolunteerProxy {
 public:
  struct Options {
    std::string broker;  // "https://host:port" of the testbed broker
    std::string bridge;  // "IP:port" of the bridge's proxy listener
    std::vector<std::string> iceServers;
    std::vector<std::string> localAddresses;  // gather only here when not empty
    int capacity = 10;  // clients served at once
    Misbehaviour misbehaviour = Misbehaviour::none;
  };
  explicit VolunteerProxy(Options o);
  ~VolunteerProxy();  // stops polling and closes every client
  void start();
  void stop();
  int served() const { return served_; }
  struct Client;

 private:
  void pollLoop();

  Options opts_;
  base::Event stop_;
  base::Thread poller_;
  std::atomic<int> served_{0};
  std::shared_ptr<struct ClientSet> clients_;
};

}  // namespace testbed::wendle
