#include "testbed/wendle/front.hpp"

#include <fstream>
#include <sstream>

#include "platform/fs/fs.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/checks.hpp"
#include "tests/support/peer_config.hpp"

namespace testbed::wendle {

// The kernel picks the port, and the listener is closed before the number is returned. Another
// process can take it in between, so start() makes up to five attempts.
base::Result<std::uint16_t> freePort() {
  auto ln = TRY(platform::net::listen("tcp", "127.0.0.1:0"));
  auto a = TRY(platform::net::parseTcpAddr(ln->addr().text));
  (void)ln->close();
  return a.port;
}

base::Result<std::unique_ptr<NginxFront>> NginxFront::start(
    const std::string& dir, const std::string& certFile, const std::string& keyFile,
    const std::map<std::string, std::string>& routes, bool http2) {
  std::unique_ptr<NginxFront> f(new NginxFront);
  f->dir_ = dir;
  TRY(platform::fs::mkdirAll(dir + "/tmp"));
  for (int attempt = 0; attempt < 5; ++attempt) {
    f->port_ = TRY(freePort());
    std::string listen =
        "listen 127.0.0.1:" + std::to_string(f->port_) + (http2 ? " ssl http2;" : " ssl;");
    std::ostringstream c;
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log warn;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  client_body_temp_path " << dir << "/tmp/body;\n"
      << "  proxy_temp_path " << dir << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n"
      << "  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
      << "  log_format front '$ssl_server_name $host $request_uri $status $server_protocol';\n"
      << "  access_log " << dir << "/access.log front;\n"
      << "  ssl_certificate " << certFile << ";\n  ssl_certificate_key " << keyFile << ";\n"
      << "  ssl_protocols TLSv1.2 TLSv1.3;\n"
      << "  server { " << listen << " server_name _; return 421; }\n";
    for (const auto& [host, backend] : routes) {
      c << "  server { " << listen << " server_name " << host << ";\n"
        << "    location / { proxy_pass https://" << backend << "; proxy_set_header Host $host;\n"
        << "      proxy_http_version 1.1; proxy_set_header Connection \"\";\n"
        << "      proxy_buffering off; proxy_read_timeout 120s; } }\n";
    }
    c << "}\n";
    TRY(platform::fs::writeFileAtomic(dir + "/nginx.conf", c.str(), 0644));
    f->nginx_ = TRY(kelvo::Child::start({.program = "/usr/sbin/nginx",
                                         .args = {"-p", dir + "/", "-c", dir + "/nginx.conf",
                                                  "-e", dir + "/error.log"},
                                         .env = tests::support::peerEnv()}));
    std::string addr = "127.0.0.1:" + std::to_string(f->port_);
    bool up = kelvo::eventually(
        [&] {
          auto conn = platform::net::dial("tcp", addr, base::deadlineIn(std::chrono::seconds(1)));
          if (conn) (void)(*conn)->close();
          return conn.has_value();
        },
        std::chrono::seconds(10));
    if (up) return f;
    f->nginx_.reset();  // the port was taken meanwhile: try another
  }
  return base::fail("nginx did not start; see " + dir + "/error.log");
}

NginxFront::~NginxFront() { nginx_.reset(); }

// Reads the whole file on each call; while there is no log file the result is empty.
std::vector<std::string> NginxFront::accessLog() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ + "/access.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace testbed::wendle
