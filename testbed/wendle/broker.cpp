#include "testbed/wendle/broker.hpp"

#include <nlohmann/json.hpp>

#include "platform/encoding/encoding.hpp"

namespace testbed::wendle {
namespace {

using nlohmann::json;
namespace enc = platform::encoding;

HttpResponse jsonResponse(const json& j, int status = 200) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = j.dump()};
}

std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

std::string Broker::armor(std::string_view data) {
  std::string payload =
      "0" + enc::base64Encode(base::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()),
                                             data.size()));
  std::string html = "<!doctype html>\n<html><head><title>r</title></head><body>\n<pre>\n";
  // The payload is split into lines of at most 76 characters. For example, 100 bytes encode to 136
  // characters, 137 with the leading "0", giving lines of 76 and 61.
  for (std::size_t i = 0; i < payload.size(); i += 76) html += payload.substr(i, 76) + "\n";
  html += "</pre>\n</body></html>\n";
  return html;
}

void Broker::stop() {
  // The flag is set before the lock is taken. A waiter therefore either sees it when testing its
  // predicate or is already asleep when the notification comes; without the lock, the wakeup could
  // fall between the two.
  stopping_.set();
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

void Broker::setMode(const std::string& mode) {
  std::lock_guard lk(mu_);
  mode_ = mode;
}

int Broker::clientRequests() const {
  std::lock_guard lk(mu_);
  return clients_;
}

HttpResponse Broker::handle(const HttpRequest& req) {
  std::string path = pathOf(req.target);
  if (req.method == "POST" && path.ends_with("/client")) return clientPoll(req.body, false);
  if (req.method == "GET" && path.find("/amp/client/") != std::string::npos) {
    // "0" (version), a 12-character nonce, "/", the request in unpadded URL-safe base64.
    std::string enc = path.substr(path.find("/amp/client/") + 12);
    // The text between the "0" and the slash is skipped without being checked. In the decode call
    // below, enc:: still means the namespace, because lookup before :: ignores variables.
    auto slash = enc.find('/');
    if (enc.empty() || enc[0] != '0' || slash == std::string::npos) {
      return {.status = 400, .body = "bad amp path\n"};
    }
    auto body = enc::base64Decode(enc.substr(slash + 1), enc::kRawUrlEncoding);
    if (!body) return {.status = 400, .body = "bad amp encoding\n"};
    return clientPoll(std::string(body->begin(), body->end()), true);
  }
  if (req.method == "POST" && path == "/proxy") return proxyPoll(req.body);
  if (req.method == "POST" && path == "/answer") return proxyAnswer(req.body);
  if (req.method == "POST" && path == "/debug/mode") {
    setMode(req.body);
    return {.body = "ok\n"};
  }
  if (req.method == "GET" && path == "/debug/stats") {
    std::lock_guard lk(mu_);
    return jsonResponse({{"clients", clients_}, {"nat", lastNat_}, {"proxyPolls", proxyPolls_}});
  }
  return {.status = 404, .body = "not found\n"};
}

HttpResponse Broker::clientPoll(std::string_view body, bool amp) {
  std::string mode;
  {
    std::lock_guard lk(mu_);
    ++clients_;
    mode = mode_;
  }
  auto wrap = [&](std::string data, int status = 200) {
    if (!amp) return HttpResponse{.status = status, .body = std::move(data)};
    return HttpResponse{.status = status,
                        .headers = {{"Content-Type", "text/html"}},
                        .body = armor(data)};
  };
  if (mode.starts_with("error ")) return wrap(json{{"error", mode.substr(6)}}.dump());
  if (mode.starts_with("status ")) {
    return {.status = std::atoi(mode.c_str() + 7), .body = "{\"answer\":\"unused\"}"};
  }
  if (mode == "redirect") {
    // A cache that redirects answers 200 with a Location; a broker answers 302.
    return {.status = amp ? 200 : 302,
            .headers = {{"Location", "https://elsewhere.invalid/"}},
            .body = amp ? armor("{\"answer\":\"unused\"}") : ""};
  }
  if (mode == "oversize") {
    if (!amp) return {.body = std::string(100001, 'x')};
    // A well-formed page that runs past the limit after its payload.
    std::string page = armor(json{{"error", "oversize"}}.dump());
    while (page.size() <= 100001) page += "<p>padding</p>\n";
    return {.body = page};
  }
  if (mode == "silent") return {.silent = true};
  if (mode == "trickle" || mode == "stall") {
    // A complete answer announced, then sent a byte a second, or half of it and no more.
    HttpResponse r = wrap(json{{"error", mode}}.dump());
    std::string payload = std::move(r.body);
    r.headers.emplace_back("Content-Length", std::to_string(payload.size()));
    r.takeover = [this, payload, trickle = mode == "trickle"](auto read, auto write) {
      auto p = reinterpret_cast<const std::uint8_t*>(payload.data());
      if (!trickle) {
        if (!write(p, payload.size() / 2)) return;
        std::uint8_t b[256];
        while (!stopping_.isSet() && read(b, sizeof b) > 0) {
        }
        return;
      }
      for (std::size_t i = 0; i < payload.size(); ++i) {
        if (!write(p + i, 1) || stopping_.waitFor(std::chrono::seconds(1))) return;
      }
    };
    return r;
  }
  if (mode == "badsdp") {
    return wrap(json{{"answer", json{{"type", "answer"}, {"sdp", "not a session description"}}.dump()}}.dump());
  }
  if (mode == "garbage") return wrap("<html>this is not the broker you are looking for</html>");

  if (!body.starts_with("1.0\n")) return {.status = 400, .body = "{\"error\":\"bad request\"}"};
  json j = json::parse(body.substr(4), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("offer") || !j["offer"].is_string()) {
    return {.status = 400, .body = "{\"error\":\"bad request\"}"};
  }
  auto p = std::make_shared<Pending>();
  p->offer = j["offer"].get<std::string>();
  std::unique_lock lk(mu_);
  if (j.contains("nat") && j["nat"].is_string()) lastNat_ = j["nat"].get<std::string>();
  offers_.push_back(p);
  cv_.notify_all();
  bool ok = cv_.wait_for(lk, opts_.answerWait, [&] { return p->answered || stopping_.isSet(); });
  std::erase(offers_, p);
  std::erase_if(matched_, [&](const auto& kv) { return kv.second == p; });
  if (!ok || !p->answered) {
    return wrap(json{{"error", p->taken ? "timed out waiting for answer!"
                                        : "no proxies available"}}.dump());
  }
  return wrap(json{{"answer", p->answer}}.dump());
}

// Call with mu_ held. Pollers are ordered by the ticket of their last match, then by their current
// ticket. Tickets start at 1, so 0 puts unmatched or unnamed proxies first. If A was matched on
// ticket 3 and polls again with 5, while new proxy B holds 6, then (0,6) sorts before (3,5) and B
// is served.
bool Broker::firstInLine(std::uint64_t ticket) const {
  auto rank = [&](const Poller& p) {
    auto it = p.sid.empty() ? lastMatch_.end() : lastMatch_.find(p.sid);
    return std::pair(it == lastMatch_.end() ? 0 : it->second, p.ticket);
  };
  const Poller* best = nullptr;
  for (const auto& p : pollers_) {
    if (!best || rank(p) < rank(*best)) best = &p;
  }
  return best && best->ticket == ticket;
}

HttpResponse Broker::proxyPoll(std::string_view body) {
  json req = json::parse(body, nullptr, false);
  std::string sid;
  // A malformed body or a missing sid isn't rejected; the poll goes on unnamed and leaves no match
  // history.
  if (req.is_object() && req.contains("sid") && req["sid"].is_string()) sid = req["sid"];
  std::unique_lock lk(mu_);
  ++proxyPolls_;
  const std::uint64_t me = nextTicket_++;
  pollers_.push_back({me, sid});
  bool got = cv_.wait_for(lk, opts_.proxyPoll, [&] {
    return (!offers_.empty() && firstInLine(me)) || stopping_.isSet();
  });
  std::erase_if(pollers_, [&](const Poller& p) { return p.ticket == me; });
  // With this poll gone another one may be first in line, and it would sleep on if not woken. The
  // lock is still held, so woken polls see the queue only after the offer below has been removed.
  cv_.notify_all();
  if (!got || offers_.empty()) return jsonResponse({{"status", "no match"}});
  // Tickets only grow, so the stored one serves as a clock: a larger value means a more recent
  // match.
  if (!sid.empty()) lastMatch_[sid] = me;
  auto p = offers_.front();
  offers_.pop_front();
  p->taken = true;
  std::uint64_t id = nextId_++;
  matched_[id] = p;
  return jsonResponse({{"status", "client match"}, {"id", id}, {"offer", p->offer}});
}

HttpResponse Broker::proxyAnswer(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.contains("id") || !j["id"].is_number_unsigned() ||
      !j.contains("answer") || !j["answer"].is_string()) {
    return {.status = 400, .body = "{\"error\":\"bad request\"}"};
  }
  std::lock_guard lk(mu_);
  auto it = matched_.find(j["id"].get<std::uint64_t>());
  // The id is unknown once the client has given up or an answer has been accepted, so a second
  // answer for the same id ends here too.
  if (it == matched_.end()) return jsonResponse({{"status", "client gone"}});
  it->second->answer = j["answer"].get<std::string>();
  it->second->answered = true;
  // This drops only the map's reference; the waiting client holds its own and reads the answer
  // from it.
  matched_.erase(it);
  cv_.notify_all();
  return jsonResponse({{"status", "success"}});
}

}  // namespace testbed::wendle
