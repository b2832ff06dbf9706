#pragma once
// Upstream proxy servers for tests: danted (SOCKS4, SOCKS5, SOCKS5 with a user) and tinyproxy
// (HTTP CONNECT, optionally with Basic auth), each on a free loopback port in a directory of
// its own, stopped by PID when the Peer goes away.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/net/tcp.hpp"
#include "testbed/kelvo/kelvo.hpp"

namespace tests::peers {

inline const char* kSocksUser = "socksuser";
inline const char* kSocksPass = "sockspass";
inline const char* kHttpUser = "proxyuser";
inline const char* kHttpPass = "proxypass";

struct Peer {
  std::unique_ptr<testbed::kelvo::Child> child;
  std::string dir;
  std::uint16_t port = 0;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  Peer() = default;
  Peer(Peer&&) = default;
  Peer& operator=(Peer&&) = default;
  ~Peer() {
    child.reset();  // SIGKILL by PID, then reaped
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

inline base::Result<std::uint16_t> freePort() {
  auto ln = TRY(platform::net::listen("tcp", "127.0.0.1:0"));
  auto port = TRY(platform::net::parsePort(TRY(platform::net::splitHostPort(ln->addr().text)).port));
  (void)ln->close();
  return port;
}

inline std::string makeDir(const char* tag) {
  std::string t = std::string("/tmp/zarn4-peer-") + tag + "-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

inline void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Waits until the peer accepts TCP connections, at most 5 seconds.
inline base::Status waitListening(const Peer& p) {
  auto until = base::deadlineIn(std::chrono::seconds(5));
  for (int i = 0; i < 500 && base::Clock::now() < until; ++i) {
    if (auto c = platform::net::dial("tcp", p.addr(), base::deadlineIn(std::chrono::milliseconds(200)))) {
      (void)(*c)->close();
      // Someone else's server on the same port answers too, but ours has then failed to bind.
      if (p.child->wait(std::chrono::milliseconds(200))) break;
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::fail("peer did not start listening on " + p.addr() + ": " + p.child->stderrText());
}

inline const testbed::kelvo::Env kPathEnv{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

// The port is picked free and then handed to the server, so a parallel test may take it
// meanwhile: a server that does not come up is started again on another port.
template <class F>
base::Result<Peer> startOnFreePort(F start) {
  base::Error last("not started");
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto p = start();
    if (p) return p;
    last = p.error();
  }
  return base::fail(last);
}

// withUser: RFC 1929 with kSocksUser / kSocksPass (a private mount namespace adds the user).
inline base::Result<Peer> startDante(bool withUser) {
  return startOnFreePort([&]() -> base::Result<Peer> {
    Peer p;
    p.dir = makeDir("dante");
    if (p.dir.empty()) return base::fail("mkdtemp failed");
    p.port = TRY(freePort());
    const std::string& d = p.dir;
    writeText(d + "/danted.conf",
              "logoutput: " + d + "/danted.log\n"
              "internal: 127.0.0.1 port = " + std::to_string(p.port) + "\n"
              "external: 127.0.0.1\n"
              "clientmethod: none\n"
              "socksmethod: " + std::string(withUser ? "username" : "none") + "\n"
              "user.privileged: root\nuser.unprivileged: nobody\n"
              "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
              "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n  log: error\n}\n"
              "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n");
    std::string run = "TMPDIR=" + d + " exec danted -f " + d + "/danted.conf -p " + d + "/danted.pid -N 1";
    testbed::kelvo::Child::Options o;
    o.env = kPathEnv;
    if (withUser) {
      std::string setup =
          "cp /etc/passwd " + d + "/passwd && cp /etc/shadow " + d + "/shadow && chmod 600 " + d +
          "/shadow && echo '" + kSocksUser + ":x:64000:64000::/nonexistent:/usr/sbin/nologin' >> " + d +
          "/passwd && echo \"" + kSocksUser + ":$(openssl passwd -6 " + kSocksPass + "):19000:0:99999:7:::\" >> " +
          d + "/shadow && mount --bind " + d + "/passwd /etc/passwd && mount --bind " + d +
          "/shadow /etc/shadow && " + run;
      o.program = "/usr/bin/unshare";
      o.args = {"-m", "--propagation", "private", "/bin/sh", "-c", setup};
    } else {
      o.program = "/bin/sh";
      o.args = {"-c", run};
    }
    p.child = TRY(testbed::kelvo::Child::start(std::move(o)));
    TRY(waitListening(p));
    return p;
  });
}

// withAuth: Basic auth with kHttpUser / kHttpPass (407 without credentials).
inline base::Result<Peer> startTinyproxy(bool withAuth) {
  return startOnFreePort([&]() -> base::Result<Peer> {
    Peer p;
    p.dir = makeDir("tinyproxy");
    if (p.dir.empty()) return base::fail("mkdtemp failed");
    p.port = TRY(freePort());
    const std::string& d = p.dir;
    writeText(d + "/filter.txt", "^127\\.0\\.0\\.1$\n^localhost$\n");
    writeText(d + "/tinyproxy.conf",
              "Port " + std::to_string(p.port) + "\nListen 127.0.0.1\nTimeout 60\n"
              "PidFile \"" + d + "/tinyproxy.pid\"\nAllow 127.0.0.1\nDisableViaHeader Yes\n"
              "Filter \"" + d + "/filter.txt\"\nFilterType ere\nFilterDefaultDeny Yes\n" +
              (withAuth ? std::string("BasicAuth ") + kHttpUser + " " + kHttpPass + "\n" : ""));
    testbed::kelvo::Child::Options o;
    o.program = "/usr/bin/tinyproxy";
    o.args = {"-d", "-c", d + "/tinyproxy.conf"};
    o.env = kPathEnv;
    p.child = TRY(testbed::kelvo::Child::start(std::move(o)));
    TRY(waitListening(p));
    return p;
  });
}

}  // namespace tests::peers
