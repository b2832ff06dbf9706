#include "testbed/ossel/cdn.hpp"

#include <csignal>
#include <filesystem>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/checks.hpp"
#include "tests/support/peer_config.hpp"

namespace testbed::ossel {

using namespace std::chrono_literals;

namespace {

// openssl and nginx under our TLS configuration, not the machine's.
const kelvo::Env kToolEnv = tests::support::peerEnv();

// Runs a tool to its end, for at most 30 seconds. A nonzero exit becomes an error that carries the
// tool's stderr, so a failed openssl step explains itself to the caller.
base::Status run(const std::string& program, std::vector<std::string> args) {
  auto c = TRY(kelvo::Child::start({.program = program, .args = std::move(args), .env = kToolEnv}));
  auto st = TRY(c->wait(30s));
  if (st.code != 0) {
    return base::fail(program + " failed (" + st.toString() + "): " + c->stderrText());
  }
  return {};
}

// Binding port 0 makes the kernel choose a free port. The listener is closed again so that nginx
// can bind the number, which means the port is not reserved between the two.
base::Result<std::uint16_t> freePort() {
  auto ln = TRY(platform::net::listen("tcp", "127.0.0.1:0"));
  auto a = TRY(platform::net::parseTcpAddr(ln->addr().text));
  (void)ln->close();
  return a.port;
}

}  // namespace

// The steps depend on each other: the CA pair comes first, then the extension file and the
// server's key and request, and last the signing, which reads all of them. names must not be
// empty, as its first entry becomes the certificate's common name.
base::Result<TestPki> TestPki::make(const std::string& dir, const std::vector<std::string>& names,
                                    const std::string& caName) {
  TestPki p;
  p.dir = dir;
  std::filesystem::create_directories(dir);
  p.caCert = dir + "/ca.crt";
  p.caKey = dir + "/ca.key";
  p.cert = dir + "/server.crt";
  p.key = dir + "/server.key";
  const std::string openssl = "/usr/bin/openssl";
  // With -nodes the key is written without a passphrase, so openssl does not stop to prompt for
  // one; the server key below needs the same for nginx to load it unattended.
  TRY(run(openssl, {"req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-sha256", "-days", "3650", "-subj",
                    "/CN=" + caName, "-keyout", p.caKey, "-out", p.caCert, "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"}));
  std::string san = "subjectAltName=IP:127.0.0.1";
  for (const auto& n : names) san += ",DNS:" + n;
  TRY(platform::fs::writeFileAtomic(
      dir + "/server.ext",
      "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=serverAuth\n" + san + "\n"));
  TRY(run(openssl, {"req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-subj", "/CN=" + names.front(), "-keyout", p.key,
                    "-out", dir + "/server.csr"}));
  // The server's extensions, with the alternative names, come from server.ext through -extfile;
  // the request itself was made without them.
  TRY(run(openssl, {"x509", "-req", "-in", dir + "/server.csr", "-CA", p.caCert, "-CAkey", p.caKey,
                    "-CAcreateserial", "-sha256", "-days", "825", "-extfile", dir + "/server.ext",
                    "-out", p.cert}));
  return p;
}

base::Result<std::unique_ptr<Cdn>> Cdn::start(const std::string& dir,
                                              const platform::net::TcpAddr& upstream,
                                              const TestPki& pki) {
  std::unique_ptr<Cdn> cdn(new Cdn());
  cdn->dir_ = dir;
  std::filesystem::create_directories(dir + "/tmp");
  // The ports are picked free and then handed to nginx; a port taken meanwhile is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    cdn->h2Port_ = TRY(freePort());
    cdn->h1Port_ = TRY(freePort());
    // The first listener is closed before the second opens, so the kernel may hand out the same
    // number twice. Such a draw uses up one of the five attempts.
    if (cdn->h1Port_ == cdn->h2Port_) continue;
    // Doubled braces are fmt's escape for a literal brace; single ones are the named arguments
    // below. With daemon and master_process off, nginx stays the one process that Child started,
    // so the destructor's signal reaches the server itself. Only the h2 port's listen lines carry
    // http2, which keeps the other port at HTTP/1.1.
    std::string conf = fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 512; }}
http {{
  access_log off;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  upstream endpoint {{ server {up}; keepalive 32; }}
  ssl_certificate {cert};
  ssl_certificate_key {key};
  ssl_protocols TLSv1.2 TLSv1.3;
  client_max_body_size 1m;
  # Bodies kept in memory: spooled to a file they reach the endpoint after a delayed ack.
  client_body_buffer_size 1m;
  server {{
    listen 127.0.0.1:{h2} ssl http2 default_server;
    listen 127.0.0.1:{h1} ssl default_server;
    server_name _;
    return 421;
  }}
  server {{
    listen 127.0.0.1:{h2} ssl http2;
    listen 127.0.0.1:{h1} ssl;
    server_name {front} {endpoint} 127.0.0.1;
    location / {{
      proxy_pass http://endpoint;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_set_header X-Tls-Server-Name $ssl_server_name;
      proxy_set_header X-Client-Protocol $server_protocol;
      proxy_buffering off;
    }}
  }}
}}
)",
                                   fmt::arg("dir", dir), fmt::arg("up", upstream.toString()),
                                   fmt::arg("cert", pki.cert), fmt::arg("key", pki.key),
                                   fmt::arg("h2", cdn->h2Port_), fmt::arg("h1", cdn->h1Port_),
                                   fmt::arg("front", kFrontName),
                                   fmt::arg("endpoint", kEndpointName));
    TRY(platform::fs::writeFileAtomic(dir + "/nginx.conf", conf));
    cdn->nginx_ = TRY(kelvo::Child::start({.program = "/usr/sbin/nginx",
                                           .args = {"-p", dir + "/", "-c", dir + "/nginx.conf",
                                                    "-e", dir + "/error.log"},
                                           .env = kToolEnv}));
    std::string h2 = "127.0.0.1:" + std::to_string(cdn->h2Port_);
    std::string h1 = "127.0.0.1:" + std::to_string(cdn->h1Port_);
    // A port someone took meanwhile may answer for another server: nginx logs its failed
    // bind at once, so the ports count as ours only without that line.
    auto bindFailed = [&] { return cdn->errorLog().find("bind()") != std::string::npos; };
    // Polling also ends on a failed bind, to save the rest of the 10 seconds. So up alone does not
    // mean success, and the log is checked once more below.
    bool up = kelvo::eventually(
        [&] {
          return bindFailed() ||
                 (platform::net::dial("tcp", h2, base::deadlineIn(1s)).has_value() &&
                  platform::net::dial("tcp", h1, base::deadlineIn(1s)).has_value());
        },
        10s);
    if (up && !bindFailed()) return cdn;
    cdn->nginx_.reset();
    // The next attempt searches the same log, and an old bind() line left in it would make that
    // attempt count as failed too.
    std::filesystem::remove(dir + "/error.log");
  }
  return base::fail("nginx did not start: " + cdn->errorLog());
}

Cdn::~Cdn() {
  // nginx_ is null when start gave up before launching nginx or after its last attempt was reset.
  if (nginx_) {
    (void)nginx_->signal(SIGTERM);
    (void)nginx_->wait(5s);
  }
}

std::string Cdn::errorLog() const {
  // A log that does not exist yet reads as empty, so bindFailed can be called before nginx has
  // written anything.
  return platform::fs::readFile(dir_ + "/error.log").value_or("");
}

}  // namespace testbed::ossel
