#pragma once
// Independent TLS servers for the client's tests, each on loopback (gnutls-serv, which binds
// every address, in a network namespace of its own), started from a test PKI made once per
// process and stopped by PID.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/net/tcp.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "tests/support/peer_config.hpp"

namespace tests::tlspeers {

using testbed::kelvo::Child;
using testbed::kelvo::Env;

// Every program here, the PKI's openssl too, runs under our TLS configuration, not the machine's.
inline const Env kPeerEnv = tests::support::peerEnv();
inline const std::string kBin = PROJECT_BINARY_DIR "/bin/";

inline std::string makeDir(const char* tag) {
  std::string t = std::string("/tmp/zarn4-tls-") + tag + "-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

inline base::Result<std::uint16_t> freePort() {
  auto ln = TRY(platform::net::listen("tcp", "127.0.0.1:0"));
  auto port = TRY(platform::net::parsePort(TRY(platform::net::splitHostPort(ln->addr().text)).port));
  (void)ln->close();
  return port;
}

// Runs a shell script to its end (at most timeout); fails with its stderr.
inline base::Result<std::string> sh(const std::string& script, const Env& env = kPeerEnv,
                                    base::Duration timeout = std::chrono::seconds(60)) {
  auto c = TRY(Child::start({.program = "/bin/sh", .args = {"-c", script}, .env = env}));
  c->closeStdin();
  auto st = TRY(c->wait(timeout));
  if (st.code != 0) return base::fail("script failed (" + st.toString() + "): " + c->stderrText());
  return c->stdoutText();
}

// A CA, server certificates for peer.test, localhost and 127.0.0.1 with RSA, P-256, P-384 and
// Ed25519 keys (NAME.crt, NAME.key, NAME.chain), an expired one, and one from a second CA that
// is not trusted.
struct Pki {
  std::string dir;
  std::string path(const std::string& f) const { return dir + "/" + f; }
};

inline const Pki& pki() {
  static Pki p = [] {
    Pki k;
    k.dir = makeDir("pki");
    std::string script = "set -e; cd " + k.dir + R"(
ca() { openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -days 3650 \
  -subj "/CN=$2" -keyout $1.key -out $1.crt -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; }
ca ca "Test CA"; ca other "Other CA"
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:peer.test,DNS:localhost,IP:127.0.0.1\n' > server.ext
mk() { n=$1; c=$2; d=$3; shift 3
  openssl req -new -nodes "$@" -subj /CN=peer.test -keyout $n.key -out $n.csr 2>/dev/null
  openssl x509 -req -in $n.csr -CA $c.crt -CAkey $c.key -CAcreateserial -sha256 -days $d -extfile server.ext -out $n.crt 2>/dev/null
  cat $n.crt $c.crt > $n.chain; }
mk rsa ca 825 -newkey rsa:2048
mk ec256 ca 825 -newkey ec -pkeyopt ec_paramgen_curve:P-256
mk ec384 ca 825 -newkey ec -pkeyopt ec_paramgen_curve:P-384
mk ed25519 ca 825 -newkey ed25519
mk expired ca -1 -newkey ec -pkeyopt ec_paramgen_curve:P-256
mk untrusted other 825 -newkey ec -pkeyopt ec_paramgen_curve:P-256
)";
    auto r = sh(script);
    if (!r) k.dir.clear();
    return k;
  }();
  return p;
}

struct Server {
  std::unique_ptr<Child> child;
  std::string dir;
  std::uint16_t port = 0;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  Server() = default;
  Server(Server&&) = default;
  Server& operator=(Server&&) = default;
  ~Server() {
    child.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Waits until text shows on the child's stderr, at most 10 seconds.
inline base::Status waitStderr(Child& c, const std::string& text) {
  auto until = base::deadlineIn(std::chrono::seconds(10));
  for (int i = 0; i < 1000 && base::Clock::now() < until; ++i) {
    if (c.stderrText().find(text) != std::string::npos) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::fail("no '" + text + "' from the server: " + c.stderrText());
}

inline base::Status waitListening(const Server& s) {
  auto until = base::deadlineIn(std::chrono::seconds(10));
  for (int i = 0; i < 1000 && base::Clock::now() < until; ++i) {
    if (auto c = platform::net::dial("tcp", s.addr(), base::deadlineIn(std::chrono::milliseconds(200)))) {
      (void)(*c)->close();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::fail("server did not start listening on " + s.addr() + ": " + s.child->stderrText());
}

// openssl s_server that reverses each line it receives, with one certificate ("rsa+ec": the
// RSA one and the EC P-256 one); extra arguments choose versions, suites and groups.
inline base::Result<Server> sServer(const std::string& cert, std::vector<std::string> extra) {
  const Pki& p = pki();
  Server s;
  s.port = TRY(freePort());
  bool dual = cert == "rsa+ec";
  std::string first = dual ? "rsa" : cert;
  std::vector<std::string> args = {"s_server", "-accept", s.addr(), "-rev", "-quiet", "-cert", p.path(first + ".crt"),
                                   "-key", p.path(first + ".key"), "-cert_chain", p.path("ca.crt")};
  if (dual) {
    for (const char* a : {"-dcert", "ec256.crt", "-dkey", "ec256.key"}) {
      std::string v = a;
      args.push_back(v.ends_with(".crt") || v.ends_with(".key") ? p.path(v) : v);
    }
    args.push_back("-dcert_chain");
    args.push_back(p.path("ca.crt"));
  }
  args.insert(args.end(), extra.begin(), extra.end());
  s.child = TRY(Child::start({.program = "/usr/bin/openssl", .args = args, .env = kPeerEnv}));
  TRY(waitListening(s));
  return s;
}

// gnutls-serv echoing on port 5556 of a network namespace of its own, with certificate cert
// (a PKI name); tls-dial reaches it through inNamespaceOf.
inline base::Result<std::unique_ptr<Child>> gnutlsServ(const std::string& priority, const std::string& cert) {
  const Pki& p = pki();
  auto child = TRY(Child::start(
      {.program = "/usr/bin/unshare",
       .args = {"-n", "/bin/sh", "-c",
                "ip link set lo up && exec gnutls-serv --echo -p 5556 --priority '" + priority + "' --x509certfile " +
                    p.path(cert + ".chain") + " --x509keyfile " + p.path(cert + ".key")},
       .env = kPeerEnv}));
  TRY(waitStderr(*child, "listening on IPv4"));
  return child;
}

inline std::string inNamespaceOf(const Child& c) { return "nsenter -t " + std::to_string(c.pid()) + " -n"; }

// The result of one run of build/bin/tls-dial.
struct Dial {
  int code = -1;
  std::string out, err;
};

// Runs tls-dial with input on its stdin; prefix (e.g. "nsenter -t PID -n") runs it elsewhere.
inline base::Result<Dial> tlsDial(const std::vector<std::string>& args, const std::string& input,
                                  const std::string& caFile, const std::string& prefix = "") {
  std::string dir = makeDir("dial");
  { std::ofstream(dir + "/in") << input; }
  std::string cmd = "exec " + prefix + " " + kBin + "tls-dial";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " < " + dir + "/in";
  Env env = kPeerEnv;
  env["SSL_CERT_FILE"] = caFile;
  auto c = TRY(Child::start({.program = "/bin/sh", .args = {"-c", cmd}, .env = env}));
  auto st = c->wait(std::chrono::seconds(30));
  std::filesystem::remove_all(dir);
  if (!st) return base::fail(st.error());
  return Dial{st->code, c->stdoutText(), c->stderrText()};
}

}  // namespace tests::tlspeers
