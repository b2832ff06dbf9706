#pragma once
// The TLS 1.2 / 1.3 client connection (`UConn`) whose ClientHello copies a browser
// fingerprint. It runs over an established stream connection and is one itself.

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/net/conn.hpp"
#include "platform/tls/hello.hpp"
#include "platform/tls/messages.hpp"
#include "platform/tls/record.hpp"

namespace platform::tls {

// Resumable sessions, per process, keyed by server name (or the remote address).
struct Session12 {
  std::uint16_t suite = 0;
  base::Bytes masterSecret;
  base::Bytes ticket;
  bool extendedMasterSecret = false;
  std::vector<std::vector<base::Bytes>> chains;
};
struct Ticket13 {
  std::uint16_t suite = 0;
  base::Bytes psk;
  base::Bytes ticket;
  std::uint32_t ageAdd = 0;
  std::uint32_t lifetime = 0;
  base::Clock::time_point received;
};
class SessionCache {
 public:
  static SessionCache& process();
  void put12(const std::string& key, Session12 s);
  std::optional<Session12> get12(const std::string& key);
  void erase12(const std::string& key);
  void put13(const std::string& key, Ticket13 t);
  std::size_t tickets13(const std::string& key);

 private:
  static constexpr std::size_t kMaxKeys = 256, kMaxTicketsPerKey = 4;
  void touch(const std::string& key);
  std::mutex mu_;
  std::list<std::string> order_;
  std::map<std::string, Session12> s12_;
  std::map<std::string, std::deque<Ticket13>> t13_;
};

struct Config {
  std::string serverName;
  // Replaces the fingerprint's ALPN list when not empty.
  std::vector<std::string> alpn;
  // Called with the verified chains once the chain and the name are checked; an error
  // fails the handshake with that error.
  std::function<base::Status(const std::vector<std::vector<base::Bytes>>&)> verifyPeerCertificate;
  // Randomness of the ClientHello and the X25519 key (tests fix it); default the system's.
  std::function<void(base::MutByteSpan)> rand;
  SessionCache* sessionCache = nullptr;  // default: the process cache
  // The hello description of a "Custom" fingerprint.
  std::optional<ClientHelloSpec> customSpec;
};

struct ConnectionState {
  std::uint16_t version = 0;
  std::uint16_t cipherSuite = 0;
  std::uint16_t group = 0;  // 0 for RSA key exchange and resumption
  std::string negotiatedProtocol;
  bool didResume = false;
  std::uint16_t certificateCompression = 0;  // the algorithm the server used, 0 for none
  std::vector<base::Bytes> peerCertificates;
  std::vector<std::vector<base::Bytes>> verifiedChains;
};

class UConn : public platform::net::Conn {
 public:
  // Builds the ClientHello of id at once, so its errors come before anything is sent.
  static base::Result<std::shared_ptr<UConn>> make(platform::net::ConnPtr inner, ClientHelloID id,
                                                   Config cfg);
  ~UConn() override;

  // Runs the handshake once; later calls return its result. The deadline applies to the
  // underlying connection during the handshake and is cleared afterwards.
  base::Status handshake(base::Deadline deadline = base::kNoDeadline);

  base::Result<std::size_t> read(base::MutByteSpan buf) override;
  // What has arrived, decrypted, or the end the server sent; 0 when no whole record has come
  // (or another thread is reading). Lets a client see that an idle server closed.
  base::Result<std::size_t> tryRead(base::MutByteSpan buf) override;
  base::Status write(base::ByteSpan buf) override;
  // Sends close_notify when it can do so without waiting, then closes the connection.
  base::Status close() override;
  // Sends close_notify and keeps reading; later writes fail.
  base::Status closeWrite() override;
  platform::net::Addr localAddr() const override { return inner_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return inner_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return inner_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return inner_->setWriteDeadline(d); }

  // Valid after a successful handshake.
  ConnectionState connectionState() const;
  const ClientHello& clientHello() const { return hello_; }
  // The first ClientHello message as sent (with its handshake header).
  const base::Bytes& clientHelloBytes() const { return helloMsg_; }
  const ClientHelloID& clientHelloID() const { return id_; }

  // Sends a KeyUpdate (TLS 1.3) and switches to the next write key.
  base::Status sendKeyUpdate(bool requestPeer);

 private:
  UConn(platform::net::ConnPtr inner, ClientHelloID id, Config cfg);
  struct Msg {
    std::uint8_t type = 0;
    base::ByteSpan body;
    base::Bytes raw;  // header and body
    bool ccs = false;
  };
  struct Record {
    std::uint8_t type = 0;
    base::MutByteSpan data;
  };

  base::Status applyPresetByID();
  base::Status runHandshake();
  base::Status checkServerHello(const ServerHello& sh);
  base::Status onHelloRetry(const ServerHello& hrr, const base::Bytes& raw);
  base::Status handle13(const ServerHello& sh);
  base::Status handle12(const ServerHello& sh);
  base::Status dheAgree(const ServerKeyExchange& ske, base::Bytes& pms, base::Bytes& cke);

  base::Result<Record> readRecord();
  base::Result<std::size_t> readLocked(base::MutByteSpan buf);
  base::Status handleAlert(base::ByteSpan d);
  bool takeMessage(Msg& m);
  base::Status appendHandshake(base::ByteSpan data);
  base::Result<Msg> nextMessage();
  base::Result<Msg> expect(std::uint8_t type);
  base::Status handlePostHandshake(const Msg& m);
  base::Status keyUpdateLocked(bool requestPeer);
  base::Status fillRaw(std::size_t need);
  base::Status runCertCallback();

  base::Status queueRecord(std::uint8_t type, base::ByteSpan data);
  base::Status queueHandshake(base::ByteSpan msg);
  base::Status flush();
  void sendAlertLocked(std::uint8_t level, std::uint8_t desc);

  base::Bytes transcriptHash() const;
  std::string cacheKey() const;
  base::Status verifyPeer(const std::vector<base::Bytes>& certs);
  base::Status checkAlpn(const std::optional<std::string>& p);
  void rand(base::MutByteSpan out) const;

  platform::net::ConnPtr inner_;
  ClientHelloID id_;
  Config cfg_;
  SessionCache* cache_;
  std::string sniName_;  // the name sent in server_name ("" for IP literals)

  std::mutex hsMu_;
  std::atomic<bool> hsDone_{false};
  std::optional<base::Error> hsErr_;
  mutable std::mutex readMu_, writeMu_;

  // Read side.
  base::Bytes raw_;
  std::size_t rawStart_ = 0, rawEnd_ = 0;
  std::unique_ptr<RecordProtection> readProt_;
  base::Bytes hsBuf_;
  std::size_t hsPos_ = 0;
  base::MutByteSpan pending_;
  std::optional<base::Error> readErr_;
  int emptyRecords_ = 0;
  bool noWait_ = false;  // fillRaw takes only what has arrived (needInput when it is short)
  int warnings_ = 0;
  bool ccsSeen13_ = false;

  // Write side.
  std::unique_ptr<RecordProtection> writeProt_;
  base::Bytes out_;
  std::optional<base::Error> writeErr_;
  std::size_t sendLimit_ = kMaxPlaintext;
  std::atomic<bool> closed_{false};
  std::uint16_t recordVersion_ = kVersion10;
  bool ccsSent_ = false;
  bool alertSent_ = false;

  // Handshake.
  ClientHello hello_;
  base::Bytes helloMsg_;
  base::Bytes transcript_;
  const Suite* suite_ = nullptr;
  std::uint16_t version_ = 0;
  std::uint16_t group_ = 0;
  base::Bytes serverRandom_;
  base::Bytes trafficRead_, trafficWrite_;  // TLS 1.3 application secrets
  base::Bytes resumptionSecret_;
  std::string alpn_;
  bool didResume_ = false;
  bool writeClosed_ = false;
  std::uint16_t certCompression_ = 0;
  std::vector<base::Bytes> peerCerts_;
  std::vector<std::vector<base::Bytes>> chains_;
  PkeyPtr peerKey_;
  bool certRequested_ = false;
  base::Bytes certRequestContext_;
  std::optional<Session12> resume12_;
};

}  // namespace platform::tls
