#pragma once
// The testbed broker: matches client offers (POST .../client, or the AMP cache GET form
// .../amp/client/<path> with an armored answer) with volunteer proxies that poll it, and can be
// told to misbehave so that the client's error handling can be seen.
//
// Proxy side (ours on both ends, JSON bodies):
//   POST /proxy   {"sid":"..."} (or {})     -> {"status":"client match","id":N,"offer":"<sdp json>"}
//                                               or {"status":"no match"} after the poll limit
//   POST /answer  {"id":N,"answer":"<sdp json>"} -> {"status":"success"} or {"status":"client gone"}
// Control (tests): POST /debug/mode with one of "normal", "error TEXT", "status CODE",
// "redirect", "oversize", "silent", "trickle" (the answer at a byte a second), "stall" (half the
// answer, then nothing), "garbage", "badsdp"; GET /debug/stats -> {"clients":N,"nat":"...","proxyPolls":N}.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/sync.hpp"
#include "base/time.hpp"
#include "testbed/wendle/https_server.hpp"

namespace testbed::wendle {

class Broker {
 public:
  struct Options {
    base::Duration proxyPoll = std::chrono::seconds(5);   // how long a proxy poll waits
    base::Duration answerWait = std::chrono::seconds(10); // how long a client waits
  };
  Broker() : Broker(Options{}) {}
  explicit Broker(Options o) : opts_(o) {}
  ~Broker() { stop(); }

  HttpResponse handle(const HttpRequest& req);
  // Ends every wait (silent answers included).
  void stop();
  void setMode(const std::string& mode);
  int clientRequests() const;

  // The HTML page that carries data in the AMP armor.
  static std::string armor(std::string_view data);

 private:
  struct Pending {
    std::string offer;
    std::string answer;
    bool answered = false, taken = false;
  };
  // The body of a client poll response, and its status, in the current mode.
  HttpResponse clientPoll(std::string_view body, bool amp);
  HttpResponse proxyPoll(std::string_view body);
  HttpResponse proxyAnswer(std::string_view body);

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Pending>> offers_;
  // Waiting proxy polls. The next offer goes to the proxy matched least recently (never matched
  // first), then to the earliest poll, so a proxy that polls again at once cannot take every
  // client while another one waits.
  struct Poller {
    std::uint64_t ticket;
    std::string sid;
  };
  bool firstInLine(std::uint64_t ticket) const;
  std::deque<Poller> pollers_;
  std::map<std::string, std::uint64_t> lastMatch_;
  std::uint64_t nextTicket_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> matched_;
  std::uint64_t nextId_ = 1;
  std::string mode_ = "normal";
  int clients_ = 0, proxyPolls_ = 0;
  std::string lastNat_;
  base::Event stopping_;
};

}  // namespace testbed::wendle
