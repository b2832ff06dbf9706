#pragma once
// Shared pieces of the zarn4 end-to-end tests: a bridge and a client run as the daemon runs
// them (testbed/kelvo), a fixed bridge identity, digests of bulk streams, and a relay in the
// middle that can watch or tamper with the client's bytes.

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/fs/fs.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/kelvo/kelvo.hpp"

namespace e2e::zarn4 {

using namespace std::chrono_literals;
using base::Bytes;
using base::ByteSpan;
using platform::net::ConnPtr;
using testbed::kelvo::Child;
using testbed::kelvo::Env;
using testbed::kelvo::operator+;
using testbed::kelvo::eventually;
using testbed::kelvo::openFds;
using testbed::kelvo::recvStream;
using testbed::kelvo::sendStream;
using testbed::kelvo::threadCount;

inline std::string bin(const std::string& name) { return std::string(PROJECT_BINARY_DIR) + "/bin/" + name; }

// A drbg seed chosen by search: its close delay is 1 second, and its timing distribution
// averages 0.1 ms per pause, so that bulk tests in iat-modes 1 and 2 finish in seconds.
inline constexpr std::string_view kFastSeed = "e0d40c5d5e5f606162636465666768696a6b6c6d6e6f7071";
inline constexpr int kFastSeedCloseDelay = 1;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zarn4-e2e-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

// A fixed identity passed as options, with kFastSeed as its drbg seed.
inline std::string identityOptions(int iatMode) {
  Bytes id(20), key(32);
  platform::crypto::randomBytes(id);
  platform::crypto::randomBytes(key);
  namespace enc = platform::encoding;
  return "zarn4:node-id=" + enc::hexEncode(id) + ";zarn4:private-key=" + enc::hexEncode(key) +
         ";zarn4:drbg-seed=" + std::string(kFastSeed) + ";zarn4:iat-mode=" + std::to_string(iatMode);
}

struct Bridge {
  std::unique_ptr<Child> child;
  std::string addr;  // where it listens
  std::string cert;
  int iatMode = 0;
  std::string stateDir;
  std::string clientArgs() const { return "cert=" + cert + ";iat-mode=" + std::to_string(iatMode); }
  std::string log() const {
    auto t = platform::fs::readFile(stateDir + "/zarn4proxy.log");
    return t ? *t : std::string();
  }
};

// Starts zarn4proxy in server mode; options in KELVO_PT_SERVER_TRANSPORT_OPTIONS form.
inline base::Result<Bridge> startBridge(const std::string& stateDir, const Env& daemon,
                                        const std::string& options = {}) {
  Env env = testbed::kelvo::serverEnv("zarn4", "zarn4-127.0.0.1:0", stateDir) + daemon;
  if (!options.empty()) env["KELVO_PT_SERVER_TRANSPORT_OPTIONS"] = options;
  Bridge b;
  b.stateDir = stateDir;
  b.child = TRY(Child::start({.program = bin("zarn4proxy"),
                              .args = {"-enableLogging", "-logLevel", "INFO"},
                              .env = env}));
  auto sm = TRY(b.child->waitFor("SMETHOD zarn4"));
  if (sm.args.size() < 3 || !sm.args[2].starts_with("ARGS:")) return base::fail("bad line: " + sm.raw);
  b.addr = sm.args[1];
  std::string args = sm.args[2].substr(5);
  for (std::size_t at = 0; at < args.size();) {
    std::size_t end = std::min(args.find(',', at), args.size());
    std::string kv = args.substr(at, end - at);
    if (kv.starts_with("cert=")) b.cert = kv.substr(5);
    if (kv.starts_with("iat-mode=")) b.iatMode = std::stoi(kv.substr(9));
    at = end + 1;
  }
  TRY(b.child->waitFor("SMETHODS DONE"));
  return b;
}

struct Client {
  std::unique_ptr<Child> child;
  std::string socks;
};
inline base::Result<Client> startClient(const std::string& stateDir, const Env& extra = {}) {
  Client c;
  c.child = TRY(Child::start({.program = bin("zarn4proxy"),
                              .args = {"-enableLogging", "-logLevel", "INFO"},
                              .env = testbed::kelvo::clientEnv("zarn4", stateDir) + extra}));
  auto cm = TRY(c.child->waitFor("CMETHOD zarn4"));
  c.socks = cm.args.at(2);
  TRY(c.child->waitFor("CMETHODS DONE"));
  return c;
}

// The cores this process may run on: a program's thread bound is this plus a few.
inline int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Echoes ping on a carried connection.
inline void expectPing(const ConnPtr& c) {
  ASSERT_TRUE(c->write(base::asBytes("ping")));
  Bytes four(4);
  ASSERT_TRUE(platform::net::readFull(*c, four));
  EXPECT_EQ(base::asText(four), "ping");
}

// Sends 64 KiB chunks until a write has waited a second (every buffer on the way is full)
// or 4096 chunks went; returns what was sent.
inline std::size_t floodUntilFull(const ConnPtr& c) {
  static const Bytes chunk(64 << 10, 0x5a);
  std::size_t sent = 0;
  for (int n = 0; n < 4096; ++n) {
    if (!c->setWriteDeadline(base::deadlineIn(1s)) || !c->write(chunk)) break;
    sent += chunk.size();
  }
  return sent;
}

// The bridge logs a connection's end after the peer has seen it: wait for the line.
inline bool logShows(const Bridge& b, std::string_view text, base::Duration limit = 5s) {
  return eventually([&] { return b.log().find(text) != std::string::npos; }, limit);
}

// A TCP relay in the middle of client and bridge. Records, per connection, what the client
// sent before the bridge's first byte came back (its handshake message), and lets a test
// rewrite the client's bytes on the way.
class Relay {
 public:
  // tamper(connection index, offset of the chunk in the client's stream, chunk)
  using Tamper = std::function<void(std::size_t, std::size_t, base::MutByteSpan)>;

  static base::Result<std::unique_ptr<Relay>> start(std::string target, Tamper tamper = {}) {
    auto r = std::unique_ptr<Relay>(new Relay);
    r->target_ = std::move(target);
    r->tamper_ = std::move(tamper);
    r->ln_ = TRY(platform::net::listen("tcp", "127.0.0.1:0"));
    r->acceptor_ = base::spawn([p = r.get()] { p->acceptLoop(); }).value();
    return r;
  }
  ~Relay() {
    (void)ln_->close();
    acceptor_.join();
    std::vector<std::shared_ptr<Link>> links;
    {
      std::lock_guard lk(mu_);
      links = links_;
    }
    for (auto& l : links) {
      (void)l->a->close();
      if (l->b) (void)l->b->close();
    }
    for (auto& l : links) {
      for (auto& t : l->threads) t.join();
    }
  }
  std::string addr() const { return ln_->addr().text; }
  // The client's first messages, one per connection whose bridge has answered.
  std::vector<Bytes> firstMessages() {
    std::lock_guard lk(mu_);
    std::vector<Bytes> out;
    for (auto& l : links_) {
      if (l->answered) out.push_back(l->first);
    }
    return out;
  }

 private:
  struct Link {
    std::size_t index = 0;
    ConnPtr a, b;
    std::mutex mu;
    Bytes first;
    std::atomic<bool> answered{false};
    std::vector<base::Thread> threads;
  };
  Relay() = default;

  void acceptLoop() {
    for (std::size_t i = 0;; ++i) {
      auto c = ln_->accept();
      if (!c) return;
      auto l = std::make_shared<Link>();
      l->index = i;
      l->a = *c;
      auto b = platform::net::dial("tcp", target_, base::deadlineIn(5s));
      if (!b) {
        (void)l->a->close();
        continue;
      }
      l->b = *b;
      std::lock_guard lk(mu_);
      links_.push_back(l);
      l->threads.push_back(base::spawn([this, l] { up(*l); }).value());
      l->threads.push_back(base::spawn([l] { down(*l); }).value());
    }
  }
  void up(Link& l) {
    Bytes buf(32 << 10);
    for (std::size_t off = 0;;) {
      auto n = l.a->read(buf);
      if (!n) break;
      base::MutByteSpan chunk(buf.data(), *n);
      if (!l.answered) {
        std::lock_guard lk(l.mu);
        l.first.insert(l.first.end(), chunk.begin(), chunk.end());
      }
      if (tamper_) tamper_(l.index, off, chunk);
      off += *n;
      if (!l.b->write(chunk)) break;
    }
    (void)l.b->closeWrite();
  }
  static void down(Link& l) {
    Bytes buf(32 << 10);
    for (;;) {
      auto n = l.b->read(buf);
      if (!n) break;
      l.answered = true;
      if (!l.a->write(ByteSpan(buf.data(), *n))) break;
    }
    (void)l.a->close();
    (void)l.b->close();
  }

  std::string target_;
  Tamper tamper_;
  platform::net::ListenerPtr ln_;
  base::Thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace e2e::zarn4
