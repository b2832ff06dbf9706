#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/crypto/crypto.hpp"
#include "platform/net/tcp.hpp"
#include "platform/tls/conn.hpp"

using namespace platform::tls;

namespace {

// A self-signed certificate for peer.test, trusted through SSL_CERT_FILE.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string file;
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("peer.test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:peer.test");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    char t[] = "/tmp/zarn4-tls-selfsigned-XXXXXX";
    int fd = mkstemp(t);
    file = t;
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, cert);
    fclose(f);
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
    ::unlink(file.c_str());
  }
};

// One libssl TLS 1.3 server connection on loopback that echoes what it reads and asks for a
// key update every few records.
struct EchoServer {
  int listenFd = -1;
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<int> keyUpdates{0};

  explicit EchoServer(const SelfSigned& id) {
    listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listenFd, 1);
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread = std::thread([this, &id] {
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
      SSL_CTX_use_certificate(ctx, id.cert);
      SSL_CTX_use_PrivateKey(ctx, id.key);
      SSL* s = SSL_new(ctx);
      SSL_set_fd(s, fd);
      if (SSL_accept(s) == 1) {
        std::uint8_t buf[20000];
        for (int i = 0; i < 100000; ++i) {
          int n = SSL_read(s, buf, sizeof buf);
          if (n <= 0) break;
          if (i % 7 == 3) {
            SSL_key_update(s, SSL_KEY_UPDATE_REQUESTED);
            ++keyUpdates;
          }
          if (SSL_write(s, buf, n) != n) break;
        }
      }
      SSL_free(s);
      SSL_CTX_free(ctx);
      ::close(fd);
    });
  }
  ~EchoServer() {
    ::shutdown(listenFd, SHUT_RDWR);
    ::close(listenFd);
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

// A reader and a writer at once on one connection, while the server keeps asking for key
// updates that the reading side must answer on the writing side: every byte comes back in
// order.
TEST(UConnConcurrency, ReaderAndWriterRunTogetherThroughKeyUpdates) {
  SelfSigned id;
  setenv("SSL_CERT_FILE", id.file.c_str(), 1);
  EchoServer server(id);
  auto tcp = platform::net::dial("tcp", "127.0.0.1:" + std::to_string(server.port), base::deadlineIn(std::chrono::seconds(10)));
  ASSERT_TRUE(tcp);
  Config cfg;
  cfg.serverName = "peer.test";
  auto conn = UConn::make(*tcp, ClientHelloID{"Chrome", "83", {}}, cfg);
  ASSERT_TRUE(conn);
  auto c = *conn;
  ASSERT_TRUE(c->handshake(base::deadlineIn(std::chrono::seconds(10))));
  (void)c->setDeadline(base::deadlineIn(std::chrono::seconds(60)));

  constexpr std::size_t kTotal = 3 << 20;
  base::Bytes data(kTotal);
  platform::crypto::randomBytes(data);
  std::atomic<bool> writeOk{true};
  std::thread writer([&] {
    std::size_t off = 0;
    for (std::size_t i = 0; off < kTotal && i < 100000; ++i) {
      std::size_t n = std::min<std::size_t>(kTotal - off, 1 + (i * 7919) % 40000);
      if (!c->write(base::ByteSpan(data).subspan(off, n))) {
        writeOk = false;
        return;
      }
      off += n;
    }
  });
  base::Bytes got;
  got.reserve(kTotal);
  std::uint8_t buf[16384];
  for (int i = 0; got.size() < kTotal && i < 1000000; ++i) {
    auto n = c->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    got.insert(got.end(), buf, buf + *n);
  }
  writer.join();
  EXPECT_TRUE(writeOk);
  EXPECT_TRUE(got == data);
  EXPECT_GT(server.keyUpdates.load(), 10);

  // close() from another thread wakes a reader blocked on a silent server.
  std::thread closer([&] {
    std::this_thread::yield();
    (void)c->close();
  });
  auto n = c->read(buf);
  EXPECT_FALSE(n);
  closer.join();
}
