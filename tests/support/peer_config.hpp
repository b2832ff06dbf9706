#pragma once
// Configuration of our own for the system programs that tests run as peers. A machine's TLS
// policy (a distribution's or an administrator's: suites removed, other groups first) would
// otherwise decide what those peers offer, and a test would pass on one machine only.
//
//   Child::start({.program = "/usr/sbin/nginx", .args = ..., .env = peerEnv()});
//   if (!opensslServes("DHE-RSA-AES128-SHA")) ... take another peer, or GTEST_SKIP() ...

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testbed/kelvo/kelvo.hpp"

namespace tests::support {

struct PeerConfig {
  std::string dir;
  std::string opensslConf;   // OPENSSL_CONF: for openssl, nginx, nghttpd, coturn, node, Python
  std::string gnutlsConfig;  // GNUTLS_SYSTEM_PRIORITY_FILE: no overrides of the priority strings
};

namespace detail {

// The library's own defaults, stated. Node looks for a section name of its own.
inline constexpr const char* kOpensslConf = R"(openssl_conf = peer_init
nodejs_conf = peer_init

[peer_init]
ssl_conf = peer_ssl

[peer_ssl]
system_default = peer_tls

[peer_tls]
CipherString = DEFAULT
Ciphersuites = TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256
Groups = X25519:P-256:P-384:P-521
)";

struct Written {
  PeerConfig config;
  Written() {
    std::string t = "/tmp/peer-config-XXXXXX";
    if (!mkdtemp(t.data())) return;
    config.dir = t;
    config.opensslConf = t + "/openssl.cnf";
    config.gnutlsConfig = t + "/gnutls.config";
    std::ofstream(config.opensslConf) << kOpensslConf;
    std::ofstream(config.gnutlsConfig) << "# nothing disabled\n";
  }
  ~Written() {
    if (!config.dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(config.dir, ec);
    }
  }
};

}  // namespace detail

// Written once per process; removed when it exits.
inline const PeerConfig& peerConfig() {
  static const detail::Written w;
  return w.config;
}

// env with the variables that point each TLS library at our configuration (PATH by default).
inline testbed::kelvo::Env peerEnv(testbed::kelvo::Env env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}) {
  const PeerConfig& c = peerConfig();
  env["OPENSSL_CONF"] = c.opensslConf;
  env["GNUTLS_SYSTEM_PRIORITY_FILE"] = c.gnutlsConfig;
  // Python: none of a user's packages or settings.
  env["PYTHONNOUSERSITE"] = "1";
  return env;
}

namespace detail {

// Whether program args, under our configuration, exits 0 with want in its output; once per question.
inline bool probe(const std::string& program, const std::vector<std::string>& args, const std::string& want) {
  static std::mutex mu;
  static std::map<std::vector<std::string>, bool> known;
  std::vector<std::string> key = args;
  key.insert(key.begin(), program);
  std::lock_guard lock(mu);
  if (auto it = known.find(key); it != known.end()) return it->second;
  bool ok = false;
  if (auto c = testbed::kelvo::Child::start({.program = program, .args = args, .env = peerEnv()})) {
    (*c)->closeStdin();
    auto st = (*c)->wait(std::chrono::seconds(30));
    ok = st && st->code == 0 && (*c)->stdoutText().find(want) != std::string::npos;
  }
  known[key] = ok;
  return ok;
}

}  // namespace detail

// Whether the machine's openssl program can serve a TLS 1.2 suite (by OpenSSL's name): some
// builds of the library leave whole families out, finite-field DHE for one.
inline bool opensslServes(const std::string& suite) {
  return detail::probe("/usr/bin/openssl", {"ciphers", "-s", "-tls1_2", suite}, suite);
}

// Whether the machine's GnuTLS finds any suite in a priority string.
inline bool gnutlsServes(const std::string& priority) {
  return detail::probe("/usr/bin/gnutls-cli", {"-l", "--priority", priority}, "\nTLS_");
}

}  // namespace tests::support
