#include "testbed/wendle/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/httpclient/httpclient.hpp"
#include "platform/os/os.hpp"

namespace testbed::wendle {
namespace {

// Takes the oldest entry off OpenSSL's per-thread error queue, so call it right after the failing
// call.
base::Error sslError(const std::string& what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return base::Error(what + ": " + buf);
}

// The context gives OpenSSL the subject and issuer certificates, from which it computes values
// such as "hash" and "keyid". Both must have their public keys set by then. X509_add_ext stores a
// copy, so the extension is freed here.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

// Returns an unsigned certificate that the caller owns. The signature covers the extensions, so
// the caller adds those first and signs last. A null issuer makes the certificate name itself as
// issuer.
X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
               long serial) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago, so a peer whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 365);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  (void)issuerKey;
  return c;
}

base::Status writePem(const std::string& path, auto&& writer) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return base::fail(base::Error::os(errno, "open " + path));
  bool ok = writer(f);
  std::fclose(f);
  if (!ok) return base::fail(sslError("write " + path));
  return {};
}

// Loops because one call may take only part of the data. A null ssl selects the plain socket;
// false means the connection can no longer be written.
bool sendAll(SSL* ssl, int fd, std::string_view s) {
  while (!s.empty()) {
    int n = ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size()))
                : static_cast<int>(::send(fd, s.data(), s.size(), MSG_NOSIGNAL));
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<TestPki> TestPki::make(const std::string& dir, const std::vector<std::string>& names) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!caKey || !key) return base::fail(sslError("key generation"));
  X509* ca = makeCert(caKey, "Test CA", nullptr, nullptr, 1);
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // This has to be on the CA before the server certificate gets its authority key identifier,
  // which is copied from it.
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, caKey, EVP_sha256());

  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (platform::net::IpAddr::parse(n) ? "IP:" : "DNS:") + n;
  }
  X509* cert = makeCert(key, names.empty() ? "server" : names[0], ca, caKey, 2);
  addExt(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(cert, ca, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) addExt(cert, ca, NID_subject_alt_name, san);
  addExt(cert, ca, NID_authority_key_identifier, "keyid");
  X509_sign(cert, caKey, EVP_sha256());

  TestPki p{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  // After a failed write the later ones are skipped, but control still reaches the frees below.
  auto st = writePem(p.caFile, [&](FILE* f) { return PEM_write_X509(f, ca) == 1; });
  if (st) st = writePem(p.certFile, [&](FILE* f) { return PEM_write_X509(f, cert) == 1; });
  if (st) {
    st = writePem(p.keyFile, [&](FILE* f) {
      return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
  }
  X509_free(ca);
  X509_free(cert);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(key);
  if (!st) return base::fail(st.error());
  return p;
}

// Names compare without regard to case, and the first of several equal headers wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<HttpsServer>> HttpsServer::start(const platform::net::TcpAddr& addr,
                                                             const std::string& certFile,
                                                             const std::string& keyFile,
                                                             HttpHandler handler) {
  // SSL_write has no counterpart to MSG_NOSIGNAL, so a peer that has gone away would otherwise
  // kill the process with SIGPIPE.
  platform::os::ignoreSigpipe();
  std::unique_ptr<HttpsServer> s(new HttpsServer);
  s->handler_ = std::move(handler);
  // With no certificate ctx_ stays null, which is how serve() knows to speak plain HTTP.
  if (!certFile.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      return base::fail(sslError("load certificate"));
    }
    s->ctx_ = ctx;
  }
  bool v6 = !addr.ip.isV4();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::os(errno, "socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(addr.port);
    std::memcpy(&a->sin6_addr, addr.ip.bytes16().data(), 16);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(addr.port);
    std::memcpy(&a->sin_addr, addr.ip.bytes4(), 4);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    // close() may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return base::fail(base::Error::os(e, "bind"));
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // With port 0 the kernel has chosen the port, so the real one is read back from the socket.
  s->addr_.ip = addr.ip;
  s->addr_.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  s->lfd_ = fd;
  // Started last, because the accept thread uses the handler, context and listening socket at
  // once. If the spawn fails, the destructor closes the socket through lfd_.
  s->acceptor_ = TRY(base::spawn([p = s.get()] { p->acceptLoop(); }));
  return s;
}

HttpsServer::~HttpsServer() {
  stop();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Only the first call does the work. The accept thread is joined before the listening descriptor
// is closed, so it cannot accept on a reused number, and before conns_ is walked, so no connection
// is added afterwards. Waiting for running_ comes last and lasts as long as the slowest handler.
void HttpsServer::stop() {
  if (!stopping_.set()) return;
  ::shutdown(lfd_, SHUT_RDWR);  // wakes accept
  if (acceptor_.joinable()) acceptor_.join();
  ::close(lfd_);
  {
    std::lock_guard lk(mu_);
    // Shutdown makes blocked reads return, while closing is left to each connection's own finish
    // step.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  running_.wait();
}

void HttpsServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.isSet()) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return;
    }
    {
      std::lock_guard lk(mu_);
      // A connection accepted just as the server stops is closed here unserved.
      if (stopping_.isSet()) {
        ::close(fd);
        return;
      }
      conns_.insert(fd);
    }
    ++accepted_;
    // Counted before the thread exists, so stop() cannot miss one that is about to start.
    running_.add();
    // The descriptor leaves conns_ before it is closed, since the kernel may reuse the number at
    // once and stop() would shut down a stranger. done() comes last because the server may be
    // destroyed right after it.
    auto finish = [this, fd] {
      {
        std::lock_guard lk(mu_);
        conns_.erase(fd);
      }
      ::close(fd);
      running_.done();
    };
    if (!base::spawnDetached([this, fd, finish] {
          serve(fd);
          finish();
        })) {
      // No thread took the connection over, so it is cleaned up here to keep the count balanced.
      finish();
    }
  }
}

std::size_t HttpsServer::openConnections() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void HttpsServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  std::string sni;
  if (ssl) {
    if (const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni = n;
  }
  std::string buf;
  char chunk[16384];
  // Appends up to 16384 bytes to buf; false on end of stream or error.
  auto fill = [&]() {
    int n = ssl ? SSL_read(ssl, chunk, sizeof chunk)
                : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (int requests = 0; requests < 100000 && !stopping_.isSet(); ++requests) {
    std::size_t end;
    // One read may bring part of a head or more than one request. Whatever follows the blank line
    // stays in buf for the body and the next request.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > 65536 || !fill()) goto done;
    }
    HttpRequest req;
    req.sni = sni;
    {
      std::string_view head(buf.data(), end);
      auto eol = head.find("\r\n");
      std::string_view first = head.substr(0, eol);
      // Splits at the first and last space: in "GET /x HTTP/1.1" they are at 3 and 6, so the
      // target is the two characters from 4. A line with fewer than two spaces ends the
      // connection.
      auto a = first.find(' '), b = first.rfind(' ');
      if (a == std::string_view::npos || a == b) goto done;
      req.method = std::string(first.substr(0, a));
      req.target = std::string(first.substr(a + 1, b - a - 1));
      req.version = std::string(first.substr(b + 1));
      std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string_view v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
        }
        if (e == std::string_view::npos) break;
        rest = rest.substr(e + 2);
      }
    }
    buf.erase(0, end + 4);
    {
      std::size_t clen = 0;
      // A missing or non-numeric length counts as zero, meaning no body.
      if (auto cl = req.header("Content-Length")) clen = std::strtoul(cl->c_str(), nullptr, 10);
      // Bodies over 16 MiB end the connection without a response.
      if (clen > (16u << 20)) goto done;
      while (buf.size() < clen) {
        if (!fill()) goto done;
      }
      req.body = buf.substr(0, clen);
      buf.erase(0, clen);
    }
    {
      // Runs on the connection's thread, so one handler may be called from several threads at
      // once.
      HttpResponse resp = handler_(req);
      if (resp.silent) {
        // Incoming data is read only to notice the peer leaving or stop() shutting the socket
        // down.
        while (fill()) {
        }
        goto done;
      }
      std::string reason = resp.reason.empty()
                               ? std::string(platform::httpclient::reasonPhrase(resp.status))
                               : resp.reason;
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason + "\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      if (resp.takeover) {
        out += "\r\n";
        if (!sendAll(ssl, fd, out)) goto done;
        std::string early = std::move(buf);  // bytes that came with the request head
        // Both callbacks refer to this function's ssl and fd, so they must not be used after
        // takeover returns. The early bytes are handed out first: with 10 of them and reads of 4,
        // the reader gets 4, 4 and 2, then data from the socket.
        resp.takeover(
            [&, early = std::move(early), at = std::size_t{0}](std::uint8_t* p,
                                                               std::size_t n) mutable -> long {
              if (at < early.size()) {
                std::size_t k = std::min(n, early.size() - at);
                std::memcpy(p, early.data() + at, k);
                at += k;
                return static_cast<long>(k);
              }
              int r = ssl ? SSL_read(ssl, p, static_cast<int>(n))
                          : static_cast<int>(::recv(fd, p, n, 0));
              return r > 0 ? r : 0;
            },
            [&](const std::uint8_t* p, std::size_t n) {
              return sendAll(ssl, fd, std::string_view(reinterpret_cast<const char*>(p), n));
            });
        goto done;
      }
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n";
      out += resp.body;
      if (!sendAll(ssl, fd, out)) goto done;
      auto conn = req.header("Connection");
      if (conn && strcasecmp(conn->c_str(), "close") == 0) goto done;
    }
  }
done:
  if (ssl) {
    // Tells the peer that the stream ends here on purpose. SSL_free leaves the descriptor open for
    // the caller to close.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

}  // namespace testbed::wendle
