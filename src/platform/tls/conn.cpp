#include "platform/tls/conn.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "platform/crypto/crypto.hpp"
#include "platform/net/addr.hpp"
#include "platform/tls/alert.hpp"
#include "platform/tls/messages.hpp"
#include "platform/tls/verify.hpp"

namespace platform::tls {

namespace {
constexpr std::size_t kMaxHandshakeMessage = 1 << 20;
constexpr int kMaxEmptyRecords = 32;
constexpr int kMaxWarnings = 16;
constexpr std::size_t kRawBuffer = 128 * 1024;
constexpr std::size_t kFlushAt = 256 * 1024;

base::Error unexpected(const char* what) {
  return localError(Alert::unexpected_message, std::string("unexpected message: ") + what);
}
base::Error illegal(const std::string& what) { return localError(Alert::illegal_parameter, what); }
base::Bytes cat(base::ByteSpan a, base::ByteSpan b) {
  base::Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
base::Bytes handshakeMsg(std::uint8_t type, base::ByteSpan body) {
  base::Bytes m{type, static_cast<std::uint8_t>(body.size() >> 16),
                static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
void wipe(base::Bytes& b) {
  OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}
bool contains(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}
}  // namespace

// ---- session cache ----

SessionCache& SessionCache::process() {
  static SessionCache* c = new SessionCache();
  return *c;
}

void SessionCache::touch(const std::string& key) {
  order_.remove(key);
  order_.push_back(key);
  while (order_.size() > kMaxKeys) {
    s12_.erase(order_.front());
    t13_.erase(order_.front());
    order_.pop_front();
  }
}

void SessionCache::put12(const std::string& key, Session12 s) {
  std::lock_guard lock(mu_);
  s12_[key] = std::move(s);
  touch(key);
}

std::optional<Session12> SessionCache::get12(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = s12_.find(key);
  if (it == s12_.end()) return std::nullopt;
  return it->second;
}

void SessionCache::erase12(const std::string& key) {
  std::lock_guard lock(mu_);
  s12_.erase(key);
}

void SessionCache::put13(const std::string& key, Ticket13 t) {
  std::lock_guard lock(mu_);
  auto& q = t13_[key];
  q.push_back(std::move(t));
  while (q.size() > kMaxTicketsPerKey) q.pop_front();
  touch(key);
}

std::size_t SessionCache::tickets13(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = t13_.find(key);
  return it == t13_.end() ? 0 : it->second.size();
}

// ---- connection ----

UConn::UConn(platform::net::ConnPtr inner, ClientHelloID id, Config cfg)
    : inner_(std::move(inner)), id_(std::move(id)), cfg_(std::move(cfg)) {
  cache_ = cfg_.sessionCache ? cfg_.sessionCache : &SessionCache::process();
  sniName_ = sniHostName(cfg_.serverName);
}

UConn::~UConn() {
  wipe(trafficRead_);
  wipe(trafficWrite_);
  wipe(resumptionSecret_);
}

base::Result<std::shared_ptr<UConn>> UConn::make(platform::net::ConnPtr inner, ClientHelloID id,
                                                 Config cfg) {
  std::shared_ptr<UConn> c(new UConn(std::move(inner), std::move(id), std::move(cfg)));
  TRY(c->applyPresetByID());
  return c;
}

void UConn::rand(base::MutByteSpan out) const {
  if (cfg_.rand) {
    cfg_.rand(out);
  } else {
    platform::crypto::randomBytes(out);
  }
}

std::string UConn::cacheKey() const {
  return cfg_.serverName.empty() ? inner_->remoteAddr().text : cfg_.serverName;
}

base::Status UConn::applyPresetByID() {
  ClientHelloSpec spec;
  if (id_.client == "Custom") {
    if (!cfg_.customSpec) return base::fail(base::Error("tls: Custom fingerprint without a hello description"));
    spec = *cfg_.customSpec;
  } else if (id_.isRandomized()) {
    spec = TRY(generateRandomizedSpec(id_, cfg_.alpn));
  } else {
    spec = TRY(fixedSpec(id_));
  }
  HelloContext ctx;
  ctx.serverName = sniName_;
  ctx.alpn = cfg_.alpn;
  ctx.rand = [this](base::MutByteSpan b) { rand(b); };
  bool offersTicket = std::any_of(spec.extensions.begin(), spec.extensions.end(),
                                  [](const Extension& e) { return e.kind == Ext::session_ticket; });
  if (offersTicket) {
    resume12_ = cache_->get12(cacheKey());
    if (resume12_ && !resume12_->ticket.empty()) ctx.sessionTicket = resume12_->ticket;
    else resume12_.reset();
  }
  TRY(ApplyPreset(spec, ctx, hello_));
  helloMsg_ = TRY(MarshalClientHello(hello_));
  return {};
}

base::Bytes UConn::transcriptHash() const { return digest(suite_->prf, transcript_); }

// ---- records ----

base::Status UConn::fillRaw(std::size_t need) {
  if (rawEnd_ - rawStart_ >= need) return {};
  if (raw_.size() - rawStart_ < need) {
    if (rawEnd_ > rawStart_) std::memmove(raw_.data(), raw_.data() + rawStart_, rawEnd_ - rawStart_);
    rawEnd_ -= rawStart_;
    rawStart_ = 0;
    if (raw_.size() < std::max(need, kRawBuffer)) raw_.resize(std::max(need, kRawBuffer));
  }
  while (rawEnd_ - rawStart_ < need) {
    base::MutByteSpan room(raw_.data() + rawEnd_, raw_.size() - rawEnd_);
    auto n = noWait_ ? inner_->tryRead(room) : inner_->read(room);
    if (n && *n == 0 && noWait_) return base::fail(base::Error::needInput("tls: record incomplete"));
    if (!n) {
      if (n.error().isEof() && (rawEnd_ != rawStart_ || !hsDone_)) return base::fail(base::Error::unexpectedEof());
      return base::fail(n.error());
    }
    rawEnd_ += *n;
  }
  return {};
}

base::Result<UConn::Record> UConn::readRecord() {
  TRY(fillRaw(kRecordHeader));
  std::uint8_t* h = raw_.data() + rawStart_;
  std::uint8_t type = h[0];
  std::uint16_t ver = base::getU16be(h + 1);
  std::size_t len = base::getU16be(h + 3);
  if (type < kChangeCipherSpec || type > kApplicationData) {
    if (version_ == 0) return base::fail(localError(Alert::unexpected_message, "first record does not look like a TLS handshake"));
    return base::fail(localError(Alert::unexpected_message, fmt::format("unknown record type {}", type)));
  }
  if ((ver >> 8) != 3) return base::fail(localError(Alert::protocol_version, "invalid record version"));
  bool protectedRec = readProt_ && type != kChangeCipherSpec;
  std::size_t limit = protectedRec ? readProt_->maxBody() : kMaxPlaintext;
  if (len > limit) {
    return base::fail(localError(Alert::record_overflow, fmt::format("oversized record received with length {}", len)));
  }
  TRY(fillRaw(kRecordHeader + len));
  base::MutByteSpan rec(raw_.data() + rawStart_, kRecordHeader + len);
  rawStart_ += kRecordHeader + len;
  Record r;
  r.type = type;
  if (protectedRec) {
    if (readProt_->tls13() && type != kApplicationData) {
      return base::fail(unexpected("unprotected record after the key change"));
    }
    TRY(readProt_->open(rec, r.type, r.data));
  } else {
    r.data = rec.subspan(kRecordHeader);
  }
  if (r.data.empty()) {
    if (r.type != kApplicationData) return base::fail(decodeError("empty record"));
    if (++emptyRecords_ > kMaxEmptyRecords) return base::fail(unexpected("too many empty records"));
  } else {
    emptyRecords_ = 0;
  }
  return r;
}

base::Status UConn::handleAlert(base::ByteSpan d) {
  if (d.size() != 2) return base::fail(decodeError("malformed alert"));
  if (d[1] == 0) return base::fail(base::Error::eof());
  if (version_ == kVersion13 || d[0] == 2) return base::fail(remoteError(d[1]));
  if (++warnings_ > kMaxWarnings) return base::fail(unexpected("too many warning alerts"));
  return {};
}

bool UConn::takeMessage(Msg& m) {
  std::size_t avail = hsBuf_.size() - hsPos_;
  if (avail < 4) return false;
  const std::uint8_t* p = hsBuf_.data() + hsPos_;
  std::size_t len = (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  if (avail < 4 + len) return false;
  m.type = p[0];
  m.raw.assign(p, p + 4 + len);
  m.body = base::ByteSpan(m.raw).subspan(4);
  m.ccs = false;
  hsPos_ += 4 + len;
  if (hsPos_ == hsBuf_.size()) {
    hsBuf_.clear();
    hsPos_ = 0;
  }
  return true;
}

base::Status UConn::appendHandshake(base::ByteSpan data) {
  if (hsPos_ > 0) {
    hsBuf_.erase(hsBuf_.begin(), hsBuf_.begin() + static_cast<std::ptrdiff_t>(hsPos_));
    hsPos_ = 0;
  }
  hsBuf_.insert(hsBuf_.end(), data.begin(), data.end());
  if (hsBuf_.size() >= 4) {
    std::size_t len = (std::size_t{hsBuf_[1]} << 16) | (std::size_t{hsBuf_[2]} << 8) | hsBuf_[3];
    if (len > kMaxHandshakeMessage) {
      return base::fail(localError(Alert::decode_error, fmt::format("handshake message of {} bytes is too large", len)));
    }
  }
  return {};
}

base::Result<UConn::Msg> UConn::nextMessage() {
  Msg m;
  for (;;) {
    if (takeMessage(m)) return m;
    Record r = TRY(readRecord());
    switch (r.type) {
      case kHandshakeRecord:
        TRY(appendHandshake(r.data));
        break;
      case kChangeCipherSpec:
        if (hsPos_ != hsBuf_.size()) return base::fail(unexpected("change_cipher_spec inside a handshake message"));
        if (r.data.size() != 1 || r.data[0] != 1) return base::fail(decodeError("malformed change_cipher_spec"));
        if (version_ == kVersion13 && !hsDone_ && !ccsSeen13_) {
          ccsSeen13_ = true;  // middlebox compatibility (RFC 8446 appendix D.4)
          break;
        }
        if (version_ == kVersion12 && !hsDone_) {
          m.ccs = true;
          return m;
        }
        return base::fail(unexpected("change_cipher_spec"));
      case kAlertRecord:
        TRY(handleAlert(r.data));
        break;
      default:
        return base::fail(unexpected("application data during the handshake"));
    }
  }
}

base::Result<UConn::Msg> UConn::expect(std::uint8_t type) {
  Msg m = TRY(nextMessage());
  if (m.ccs || m.type != type) {
    return base::fail(localError(Alert::unexpected_message,
                                 fmt::format("unexpected handshake message {} (wanted {})",
                                             m.ccs ? -1 : int{m.type}, int{type})));
  }
  return m;
}

// ---- writing ----

base::Status UConn::queueRecord(std::uint8_t type, base::ByteSpan data) {
  do {
    base::ByteSpan chunk = data.first(std::min(data.size(), sendLimit_));
    data = data.subspan(chunk.size());
    if (writeProt_) {
      TRY(writeProt_->seal(type, chunk, out_, [this](base::MutByteSpan b) { rand(b); }));
    } else {
      base::ByteWriter w(out_);
      w.u8(type).u16be(recordVersion_);
      (void)w.prefixedBytes16(chunk);
    }
  } while (!data.empty());
  return {};
}

base::Status UConn::queueHandshake(base::ByteSpan msg) {
  transcript_.insert(transcript_.end(), msg.begin(), msg.end());
  return queueRecord(kHandshakeRecord, msg);
}

base::Status UConn::flush() {
  if (out_.empty()) return {};
  base::Status st = inner_->write(out_);
  out_.clear();
  if (!st) writeErr_ = st.error();
  return st;
}

void UConn::sendAlertLocked(std::uint8_t level, std::uint8_t desc) {
  if (alertSent_ || writeErr_) return;
  alertSent_ = level == 2;
  out_.clear();
  std::uint8_t a[2] = {level, desc};
  if (queueRecord(kAlertRecord, a)) (void)flush();
}

// ---- handshake ----

base::Status UConn::handshake(base::Deadline deadline) {
  std::lock_guard hs(hsMu_);
  if (hsDone_) return {};
  if (hsErr_) return base::fail(*hsErr_);
  std::scoped_lock io(readMu_, writeMu_);
  if (base::hasDeadline(deadline)) (void)inner_->setDeadline(deadline);
  base::Status st = runHandshake();
  if (base::hasDeadline(deadline)) (void)inner_->setDeadline(base::kNoDeadline);
  if (!st) {
    if (st.error().text().starts_with("tls: ")) sendAlertLocked(2, static_cast<std::uint8_t>(alertOf(st.error())));
    hsErr_ = st.error();
    return st;
  }
  hsDone_ = true;
  return {};
}

base::Status UConn::runHandshake() {
  if (closed_) return base::fail(base::Error::closed());
  transcript_ = helloMsg_;
  TRY(queueRecord(kHandshakeRecord, helloMsg_));
  TRY(flush());
  Msg m = TRY(expect(kServerHelloMsg));
  recordVersion_ = kVersion12;
  ServerHello sh = TRY(parseServerHello(m.body));
  if (sh.isHelloRetry) {
    TRY(onHelloRetry(sh, m.raw));
    m = TRY(expect(kServerHelloMsg));
    sh = TRY(parseServerHello(m.body));
    if (sh.isHelloRetry) return base::fail(unexpected("second HelloRetryRequest"));
    if (!sh.supportedVersion || *sh.supportedVersion != kVersion13) {
      return base::fail(illegal("server changed version after HelloRetryRequest"));
    }
    if (sh.cipherSuite != suite_->id) return base::fail(illegal("server changed cipher suite after HelloRetryRequest"));
  } else {
    transcript_ = helloMsg_;
  }
  transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());
  TRY(checkServerHello(sh));
  if (version_ == kVersion13) return handle13(sh);
  return handle12(sh);
}

base::Status UConn::checkServerHello(const ServerHello& sh) {
  bool offered13 = contains(hello_.supportedVersions, kVersion13);
  if (sh.supportedVersion) {
    if (*sh.supportedVersion != kVersion13 || !offered13 || !hello_.offers(Ext::supported_versions)) {
      return base::fail(illegal(fmt::format("server selected unsupported protocol version {:x}", *sh.supportedVersion)));
    }
    if (sh.legacyVersion != kVersion12) return base::fail(illegal("invalid legacy version in a TLS 1.3 ServerHello"));
    version_ = kVersion13;
  } else {
    if (sh.legacyVersion != kVersion12 || !contains(hello_.supportedVersions, kVersion12)) {
      return base::fail(localError(Alert::protocol_version,
                                   fmt::format("server selected unsupported protocol version {:x}", sh.legacyVersion)));
    }
    version_ = kVersion12;
    // RFC 8446 section 4.1.3: a downgrade from TLS 1.3 shows in the server random.
    static constexpr std::uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
    if (offered13 && std::memcmp(sh.random.data() + 24, kDowngrade12, 8) == 0) {
      return base::fail(illegal("downgrade attempt detected, possibly due to a MitM attack"));
    }
  }
  const Suite* s = findSuite(sh.cipherSuite);
  if (s == nullptr || !hello_.offersSuite(sh.cipherSuite) || isGrease(sh.cipherSuite) ||
      (s->kx == KeyExchange::tls13) != (version_ == kVersion13)) {
    return base::fail(illegal("server chose an unconfigured cipher suite"));
  }
  if (suite_ != nullptr && suite_ != s) return base::fail(illegal("server changed cipher suite"));
  suite_ = s;
  if (sh.compression != 0) return base::fail(illegal("server selected unsupported compression format"));
  for (std::uint16_t t : sh.extensionTypes) {
    bool offered = std::any_of(hello_.extensions.begin(), hello_.extensions.end(), [&](const Extension& e) {
      return e.kind != Ext::grease && e.kind != Ext::padding && extType(e.kind) == t &&
             (e.kind != Ext::generic || e.type == t);
    }) || std::any_of(hello_.extensions.begin(), hello_.extensions.end(), [&](const Extension& e) {
      return e.kind == Ext::generic && e.type == t;
    });
    bool allowed13 = t == 43 || t == 51;
    if (!offered || (version_ == kVersion13 && !allowed13)) {
      return base::fail(localError(Alert::unsupported_extension,
                                   fmt::format("server sent an unsolicited extension {}", t)));
    }
  }
  serverRandom_.assign(sh.random.begin(), sh.random.end());
  return {};
}

base::Status UConn::onHelloRetry(const ServerHello& hrr, const base::Bytes& raw) {
  if (!hrr.supportedVersion || *hrr.supportedVersion != kVersion13 ||
      !contains(hello_.supportedVersions, kVersion13)) {
    return base::fail(illegal("HelloRetryRequest for a version not offered"));
  }
  for (std::uint16_t t : hrr.extensionTypes) {
    if (t != 43 && t != 51 && t != 44) {
      return base::fail(localError(Alert::unsupported_extension,
                                   fmt::format("unsolicited extension {} in HelloRetryRequest", t)));
    }
  }
  const Suite* s = findSuite(hrr.cipherSuite);
  if (s == nullptr || s->kx != KeyExchange::tls13 || !hello_.offersSuite(hrr.cipherSuite)) {
    return base::fail(illegal("HelloRetryRequest chose an unconfigured cipher suite"));
  }
  if (hrr.sessionId != hello_.sessionId) return base::fail(illegal("HelloRetryRequest session ID mismatch"));
  if (hrr.compression != 0) return base::fail(illegal("HelloRetryRequest selected compression"));
  suite_ = s;
  version_ = kVersion13;
  Extension* ks = nullptr;
  for (Extension& e : hello_.extensions)
    if (e.kind == Ext::key_share) ks = &e;
  if (hrr.keyShareGroup) {
    std::uint16_t g = *hrr.keyShareGroup;
    if (!contains(hello_.groups(), g) || isGrease(g) || !groupSupported(g) || ks == nullptr) {
      return base::fail(illegal("HelloRetryRequest selected an unoffered group"));
    }
    for (const KeyShareEntry& e : ks->shares)
      if (e.group == g) return base::fail(illegal("HelloRetryRequest selected a group already offered"));
    auto it = hello_.keys.find(g);
    if (it == hello_.keys.end()) it = hello_.keys.emplace(g, TRY(KeyShare::generate(g, [this](base::MutByteSpan b) { rand(b); }))).first;
    ks->shares = {{g, it->second.publicValue()}};
  } else if (hrr.cookie.empty()) {
    return base::fail(illegal("HelloRetryRequest changes nothing"));
  }
  if (!hrr.cookie.empty()) {
    Extension c = Extension::of(Ext::cookie);
    c.bytes = hrr.cookie;
    auto pos = std::find_if(hello_.extensions.begin(), hello_.extensions.end(),
                            [](const Extension& e) { return e.kind == Ext::padding; });
    hello_.extensions.insert(pos, std::move(c));
  }
  // The transcript restarts with a hash of the first ClientHello (RFC 8446 section 4.4.1).
  base::Bytes h1 = digest(s->prf, helloMsg_);
  transcript_ = handshakeMsg(kMessageHash, h1);
  transcript_.insert(transcript_.end(), raw.begin(), raw.end());
  base::Bytes hello2 = TRY(MarshalClientHello(hello_));
  recordVersion_ = kVersion12;
  if (!hello_.sessionId.empty()) {
    std::uint8_t one = 1;
    TRY(queueRecord(kChangeCipherSpec, base::ByteSpan(&one, 1)));
    ccsSent_ = true;
  }
  TRY(queueHandshake(hello2));
  return flush();
}

base::Status UConn::checkAlpn(const std::optional<std::string>& p) {
  if (!p) return {};
  const Extension* a = hello_.find(Ext::alpn);
  if (a == nullptr || std::find(a->protocols.begin(), a->protocols.end(), *p) == a->protocols.end()) {
    return base::fail(localError(Alert::no_application_protocol, "server selected unadvertised ALPN protocol"));
  }
  alpn_ = *p;
  return {};
}

base::Status UConn::verifyPeer(const std::vector<base::Bytes>& certs) {
  peerCerts_ = certs;
  VerifiedPeer vp = TRY(verifyServerChain(certs, cfg_.serverName));
  peerKey_ = std::move(vp.leafKey);
  chains_ = std::move(vp.chains);
  return runCertCallback();
}

base::Status UConn::runCertCallback() {
  if (!cfg_.verifyPeerCertificate) return {};
  base::Status st = cfg_.verifyPeerCertificate(chains_);
  if (!st) sendAlertLocked(2, static_cast<std::uint8_t>(Alert::bad_certificate));
  return st;
}

base::Status UConn::handle13(const ServerHello& sh) {
  if (sh.sessionId != hello_.sessionId) return base::fail(illegal("server echoed the wrong session ID"));
  if (!sh.keyShareGroup || sh.keyShareData.empty()) {
    return base::fail(localError(Alert::missing_extension, "server did not send a key share"));
  }
  const Extension* ks = hello_.find(Ext::key_share);
  bool sent = false;
  if (ks != nullptr)
    for (const KeyShareEntry& e : ks->shares) sent |= e.group == *sh.keyShareGroup && !isGrease(e.group);
  auto key = hello_.keys.find(*sh.keyShareGroup);
  if (!sent || key == hello_.keys.end()) return base::fail(illegal("server selected an unsupported group"));
  group_ = *sh.keyShareGroup;
  base::Bytes shared = TRY(key->second.agree(sh.keyShareData));

  const Hash H = suite_->prf;
  const std::size_t L = hashSize(H);
  base::Bytes zeros(L, 0);
  base::Bytes emptyHash = digest(H, {});
  base::Bytes early = hkdfExtract(H, {}, zeros);
  base::Bytes derived = hkdfExpandLabel(H, early, "derived", emptyHash, L);
  base::Bytes hs = hkdfExtract(H, derived, shared);
  wipe(shared);
  base::Bytes th = transcriptHash();
  base::Bytes cHs = hkdfExpandLabel(H, hs, "c hs traffic", th, L);
  base::Bytes sHs = hkdfExpandLabel(H, hs, "s hs traffic", th, L);
  if (hsPos_ != hsBuf_.size()) return base::fail(unexpected("handshake data across the key change"));
  readProt_ = TRY(RecordProtection::forTls13(*suite_, sHs));

  Msg m = TRY(expect(kEncryptedExtensions));
  EncryptedExtensions ee = TRY(parseEncryptedExtensions(m.body));
  for (std::uint16_t t : ee.extensionTypes) {
    bool offered = std::any_of(hello_.extensions.begin(), hello_.extensions.end(), [&](const Extension& e) {
      return e.kind != Ext::grease && e.kind != Ext::padding && e.kind != Ext::generic && extType(e.kind) == t;
    });
    // Only these may appear in EncryptedExtensions (RFC 8446 section 4.2).
    bool allowed = t == 0 || t == 10 || t == 16 || t == 28 || t == 1 || t == 14 || t == 42;
    if (!offered || !allowed) {
      return base::fail(localError(Alert::unsupported_extension,
                                   fmt::format("server sent an unsolicited extension {}", t)));
    }
  }
  TRY(checkAlpn(ee.alpn));
  if (ee.recordSizeLimit) {
    if (*ee.recordSizeLimit < 64) return base::fail(illegal("record_size_limit below 64"));
    sendLimit_ = std::min<std::size_t>(kMaxPlaintext, *ee.recordSizeLimit - 1u);
  }
  transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());

  m = TRY(nextMessage());
  if (!m.ccs && m.type == kCertificateRequest) {
    certRequestContext_ = TRY(parseCertificateRequest13(m.body));
    certRequested_ = true;
    transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());
    m = TRY(nextMessage());
  }
  std::vector<base::Bytes> certs;
  if (!m.ccs && m.type == kCertificateMsg) {
    certs = TRY(parseCertificate13(m.body));
  } else if (!m.ccs && m.type == kCompressedCertificate && hello_.offers(Ext::compress_certificate)) {
    base::Bytes inner = TRY(compressedCertificateMsg(m.body, hello_.find(Ext::compress_certificate)->values));
    certs = TRY(parseCertificate13(inner));
    certCompression_ = base::getU16be(m.body.data());
  } else {
    return base::fail(unexpected("wanted the server certificate"));
  }
  TRY(verifyPeer(certs));
  transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());

  m = TRY(expect(kCertificateVerify));
  CertificateVerify cv = TRY(parseCertificateVerify(m.body));
  if (!contains(hello_.signatureSchemes(), cv.scheme)) {
    return base::fail(illegal("certificate used with an unoffered signature algorithm"));
  }
  th = transcriptHash();
  base::Bytes signedData;
  signedData.reserve(64 + 34 + th.size());
  base::ByteWriter sw(signedData);
  for (int i = 0; i < 64; ++i) sw.u8(0x20);
  sw.text("TLS 1.3, server CertificateVerify").u8(0).bytes(th);
  TRY(verifySignature(peerKey_.get(), cv.scheme, signedData, cv.signature, true));
  transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());

  m = TRY(expect(kFinished));
  base::Bytes fk = hkdfExpandLabel(H, sHs, "finished", {}, L);
  base::Bytes want = hmac(H, fk, transcriptHash());
  if (!platform::crypto::ctEqual(want, m.body)) {
    return base::fail(localError(Alert::decrypt_error, "invalid server finished hash"));
  }
  transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());
  if (hsPos_ != hsBuf_.size()) return base::fail(unexpected("handshake data across the key change"));

  base::Bytes d2 = hkdfExpandLabel(H, hs, "derived", emptyHash, L);
  base::Bytes master = hkdfExtract(H, d2, zeros);
  th = transcriptHash();
  trafficWrite_ = hkdfExpandLabel(H, master, "c ap traffic", th, L);
  trafficRead_ = hkdfExpandLabel(H, master, "s ap traffic", th, L);
  readProt_ = TRY(RecordProtection::forTls13(*suite_, trafficRead_));

  if (!hello_.sessionId.empty() && !ccsSent_) {
    std::uint8_t one = 1;
    TRY(queueRecord(kChangeCipherSpec, base::ByteSpan(&one, 1)));
    ccsSent_ = true;
  }
  writeProt_ = TRY(RecordProtection::forTls13(*suite_, cHs));
  if (certRequested_) {
    base::Bytes body;
    base::ByteWriter w(body);
    (void)w.prefixedBytes8(certRequestContext_);
    w.u24be(0);
    TRY(queueHandshake(handshakeMsg(kCertificateMsg, body)));
  }
  base::Bytes cfk = hkdfExpandLabel(H, cHs, "finished", {}, L);
  TRY(queueHandshake(handshakeMsg(kFinished, hmac(H, cfk, transcriptHash()))));
  TRY(flush());
  writeProt_ = TRY(RecordProtection::forTls13(*suite_, trafficWrite_));
  resumptionSecret_ = hkdfExpandLabel(H, master, "res master", transcriptHash(), L);
  for (base::Bytes* b : {&hs, &cHs, &sHs, &master, &fk, &cfk, &d2, &derived, &early}) wipe(*b);
  return {};
}

base::Status UConn::handle12(const ServerHello& sh) {
  if (sh.renegotiationInfo && !sh.renegotiationInfo->empty()) {
    return base::fail(localError(Alert::handshake_failure, "initial handshake had non-empty renegotiation extension"));
  }
  TRY(checkAlpn(sh.alpn));
  if (sh.recordSizeLimit) {
    if (*sh.recordSizeLimit < 64) return base::fail(illegal("record_size_limit below 64"));
    sendLimit_ = std::min<std::size_t>(kMaxPlaintext, *sh.recordSizeLimit);
  }
  std::string npn;
  if (sh.npn && !sh.alpn) {
    const Extension* a = hello_.find(Ext::alpn);
    std::vector<std::string> ours = a ? a->protocols : std::vector<std::string>{"http/1.1"};
    npn = ours.empty() ? "http/1.1" : ours.front();
    for (const std::string& p : ours)
      if (std::find(sh.npnProtocols.begin(), sh.npnProtocols.end(), p) != sh.npnProtocols.end()) {
        npn = p;
        break;
      }
    alpn_ = npn;
  }
  const bool ems = sh.extendedMasterSecret;
  const Hash H = suite_->prf;
  const base::Bytes clientRandom(hello_.random.begin(), hello_.random.end());
  base::Bytes master;

  bool resumed = resume12_ && !sh.sessionId.empty() && sh.sessionId == hello_.sessionId;
  if (resumed) {
    if (resume12_->suite != suite_->id) return base::fail(illegal("server resumed a session with a different cipher suite"));
    if (resume12_->extendedMasterSecret != ems) {
      return base::fail(localError(Alert::handshake_failure, "server resumed a session with a different extended master secret"));
    }
    master = resume12_->masterSecret;
    chains_ = resume12_->chains;
    if (!chains_.empty()) peerCerts_ = chains_.front();
    TRY(runCertCallback());
    didResume_ = true;
  } else {
    if (resume12_) cache_->erase12(cacheKey());
    Msg m = TRY(expect(kCertificateMsg));
    TRY(verifyPeer(TRY(parseCertificate12(m.body))));
    transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());
    m = TRY(nextMessage());
    if (!m.ccs && m.type == kCertificateStatus && sh.statusRequest) {
      transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());
      m = TRY(nextMessage());
    }
    base::Bytes pms, cke;
    const int keyType = EVP_PKEY_get_base_id(peerKey_.get());
    if (suite_->kx == KeyExchange::rsa) {
      if (keyType != EVP_PKEY_RSA) return base::fail(localError(Alert::unsupported_certificate, "RSA key exchange needs an RSA certificate"));
      pms.resize(48);
      rand(pms);
      pms[0] = 3;
      pms[1] = 3;
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(peerKey_.get(), nullptr);
      std::size_t n = 0;
      bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_encrypt(ctx, nullptr, &n, pms.data(), pms.size()) == 1;
      base::Bytes enc(n);
      ok = ok && EVP_PKEY_encrypt(ctx, enc.data(), &n, pms.data(), pms.size()) == 1;
      EVP_PKEY_CTX_free(ctx);
      if (!ok) return base::fail(localError(Alert::internal_error, "RSA key exchange failed"));
      enc.resize(n);
      base::ByteWriter w(cke);
      (void)w.prefixedBytes16(enc);
    } else {
      if (m.ccs || m.type != kServerKeyExchange) return base::fail(unexpected("wanted ServerKeyExchange"));
      bool dhe = suite_->kx == KeyExchange::dhe_rsa;
      ServerKeyExchange ske = TRY(parseServerKeyExchange(m.body, dhe));
      int wantKey = suite_->kx == KeyExchange::ecdhe_ecdsa ? EVP_PKEY_EC : EVP_PKEY_RSA;
      if (keyType != wantKey) return base::fail(localError(Alert::unsupported_certificate, "certificate key does not match the cipher suite"));
      if (!contains(hello_.signatureSchemes(), ske.scheme)) {
        return base::fail(illegal("ServerKeyExchange signed with an unoffered signature algorithm"));
      }
      base::Bytes signedData = cat(cat(clientRandom, serverRandom_), ske.params);
      TRY(verifySignature(peerKey_.get(), ske.scheme, signedData, ske.signature, false));
      if (dhe) {
        TRY(dheAgree(ske, pms, cke));
      } else {
        if (!contains(hello_.groups(), ske.group) || !groupSupported(ske.group)) {
          return base::fail(illegal("server selected an unoffered curve"));
        }
        group_ = ske.group;
        auto it = hello_.keys.find(ske.group);
        if (it == hello_.keys.end()) it = hello_.keys.emplace(ske.group, TRY(KeyShare::generate(ske.group, [this](base::MutByteSpan b) { rand(b); }))).first;
        pms = TRY(it->second.agree(ske.publicValue));
        base::ByteWriter w(cke);
        (void)w.prefixedBytes8(it->second.publicValue());
      }
      transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());
      m = TRY(nextMessage());
    }
    if (!m.ccs && m.type == kCertificateRequest) {
      TRY(parseCertificateRequest12(m.body));
      certRequested_ = true;
      transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());
      m = TRY(nextMessage());
    }
    if (m.ccs || m.type != kServerHelloDone) return base::fail(unexpected("wanted ServerHelloDone"));
    if (!m.body.empty()) return base::fail(decodeError("malformed ServerHelloDone"));
    transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());
    if (hsPos_ != hsBuf_.size()) return base::fail(unexpected("data after ServerHelloDone"));
    if (certRequested_) TRY(queueHandshake(handshakeMsg(kCertificateMsg, base::Bytes{0, 0, 0})));
    TRY(queueHandshake(handshakeMsg(kClientKeyExchange, cke)));
    if (ems) {
      master = prf12(H, pms, "extended master secret", transcriptHash(), 48);
    } else {
      master = prf12(H, pms, "master secret", cat(clientRandom, serverRandom_), 48);
    }
    wipe(pms);
  }

  // Keys (RFC 5246 section 6.3).
  const std::size_t macLen = isAead(suite_->cipher) ? 0 : hashSize(suite_->mac);
  const std::size_t keyLen = keySize(suite_->cipher);
  const std::size_t ivLen = fixedIvSize(suite_->cipher, false);
  base::Bytes block = prf12(H, master, "key expansion", cat(serverRandom_, clientRandom),
                            2 * (macLen + keyLen + ivLen));
  base::ByteSpan b(block);
  auto take = [&](std::size_t n) {
    base::ByteSpan s = b.first(n);
    b = b.subspan(n);
    return s;
  };
  base::ByteSpan cMac = take(macLen), sMac = take(macLen), cKey = take(keyLen), sKey = take(keyLen),
                 cIv = take(ivLen), sIv = take(ivLen);
  auto clientProt = TRY(RecordProtection::forTls12(*suite_, cKey, cIv, cMac));
  auto serverProt = TRY(RecordProtection::forTls12(*suite_, sKey, sIv, sMac));
  wipe(block);

  auto sendFinished = [&]() -> base::Status {
    std::uint8_t one = 1;
    TRY(queueRecord(kChangeCipherSpec, base::ByteSpan(&one, 1)));
    writeProt_ = std::move(clientProt);
    if (!npn.empty()) {
      // The padding hides the protocol's length (32-byte blocks).
      base::Bytes body;
      base::ByteWriter w(body);
      (void)w.prefixedBytes8(base::asBytes(npn));
      (void)w.prefixedBytes8(base::Bytes(32 - ((npn.size() + 2) % 32), 0));
      TRY(queueHandshake(handshakeMsg(kNextProtocol, body)));
    }
    base::Bytes vd = prf12(H, master, "client finished", transcriptHash(), 12);
    TRY(queueHandshake(handshakeMsg(kFinished, vd)));
    return flush();
  };
  auto readFinished = [&]() -> base::Status {
    base::Bytes ticket;
    Msg m = TRY(nextMessage());
    if (!m.ccs && m.type == kNewSessionTicket && sh.sessionTicket) {
      NewSessionTicket12 t = TRY(parseNewSessionTicket12(m.body));
      ticket = std::move(t.ticket);
      transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());
      m = TRY(nextMessage());
    } else if (resumed) {
      ticket = resume12_->ticket;
    }
    if (!m.ccs) return base::fail(unexpected("wanted change_cipher_spec"));
    readProt_ = std::move(serverProt);
    m = TRY(expect(kFinished));
    base::Bytes vd = prf12(H, master, "server finished", transcriptHash(), 12);
    if (!platform::crypto::ctEqual(vd, m.body)) {
      return base::fail(localError(Alert::decrypt_error, "invalid server finished hash"));
    }
    transcript_.insert(transcript_.end(), m.raw.begin(), m.raw.end());
    if (hsPos_ != hsBuf_.size()) return base::fail(unexpected("data after Finished"));
    if (!ticket.empty()) {
      cache_->put12(cacheKey(), Session12{suite_->id, master, std::move(ticket), ems, chains_});
    }
    return {};
  };
  if (resumed) {
    TRY(readFinished());
    TRY(sendFinished());
  } else {
    TRY(sendFinished());
    TRY(readFinished());
  }
  wipe(master);
  return {};
}

base::Status UConn::dheAgree(const ServerKeyExchange& ske, base::Bytes& pms, base::Bytes& cke) {
  BN_CTX* bn = BN_CTX_new();
  BIGNUM* p = BN_bin2bn(ske.dhP.data(), static_cast<int>(ske.dhP.size()), nullptr);
  BIGNUM* g = BN_bin2bn(ske.dhG.data(), static_cast<int>(ske.dhG.size()), nullptr);
  BIGNUM* ys = BN_bin2bn(ske.publicValue.data(), static_cast<int>(ske.publicValue.size()), nullptr);
  BIGNUM* pm1 = BN_new();
  BIGNUM* x = BN_secure_new();
  BIGNUM* yc = BN_new();
  BIGNUM* z = BN_secure_new();
  base::Status st;
  bool ok = bn && p && g && ys && pm1 && x && yc && z && BN_copy(pm1, p) && BN_sub_word(pm1, 1);
  if (!ok) {
    st = base::fail(localError(Alert::internal_error, "DH setup failed"));
  } else if (BN_num_bits(p) < 1024 || BN_num_bits(p) > 8192 || !BN_is_odd(p)) {
    st = base::fail(localError(Alert::insufficient_security, "server DH parameters are too weak"));
  } else if (BN_cmp(g, BN_value_one()) <= 0 || BN_cmp(g, pm1) >= 0 || BN_cmp(ys, BN_value_one()) <= 0 ||
             BN_cmp(ys, pm1) >= 0) {
    st = base::fail(illegal("invalid server DH parameters"));
  } else if (BN_priv_rand_range(x, pm1) != 1 || BN_add_word(x, 1) != 1 ||
             BN_mod_exp_mont_consttime(yc, g, x, p, bn, nullptr) != 1 ||
             BN_mod_exp_mont_consttime(z, ys, x, p, bn, nullptr) != 1 || BN_is_one(z)) {
    st = base::fail(illegal("DH key agreement failed"));
  } else {
    pms.resize(static_cast<std::size_t>(BN_num_bytes(z)));
    BN_bn2bin(z, pms.data());
    base::Bytes ycb(static_cast<std::size_t>(BN_num_bytes(yc)));
    BN_bn2bin(yc, ycb.data());
    base::ByteWriter w(cke);
    (void)w.prefixedBytes16(ycb);
  }
  BN_free(p);
  BN_free(g);
  BN_free(ys);
  BN_free(pm1);
  BN_clear_free(x);
  BN_free(yc);
  BN_clear_free(z);
  BN_CTX_free(bn);
  return st;
}

// ---- application data ----

base::Result<std::size_t> UConn::read(base::MutByteSpan buf) {
  TRY(handshake());
  std::lock_guard lock(readMu_);
  return readLocked(buf);
}

base::Result<std::size_t> UConn::tryRead(base::MutByteSpan buf) {
  if (!hsDone_) return 0;
  std::unique_lock lock(readMu_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  noWait_ = true;
  auto n = readLocked(buf);
  noWait_ = false;
  if (!n && n.error().needsInput()) return 0;
  return n;
}

base::Result<std::size_t> UConn::readLocked(base::MutByteSpan buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (!pending_.empty()) {
      std::size_t n = std::min(buf.size(), pending_.size());
      std::memcpy(buf.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      return n;
    }
    if (readErr_) return base::fail(*readErr_);
    auto r = readRecord();
    base::Status st;
    if (!r && r.error().needsInput()) return base::fail(r.error());
    if (!r) {
      st = base::fail(r.error());
    } else if (r->type == kApplicationData) {
      pending_ = r->data;
      continue;
    } else if (r->type == kHandshakeRecord) {
      st = appendHandshake(r->data);
      Msg m;
      while (st && takeMessage(m)) st = handlePostHandshake(m);
    } else if (r->type == kAlertRecord) {
      st = handleAlert(r->data);
    } else {
      st = base::fail(unexpected("change_cipher_spec after the handshake"));
    }
    if (!st) {
      readErr_ = st.error();
      if (st.error().text().starts_with("tls: ")) {
        std::unique_lock w(writeMu_, std::try_to_lock);
        if (w.owns_lock()) sendAlertLocked(2, static_cast<std::uint8_t>(alertOf(st.error())));
      }
      return base::fail(*readErr_);
    }
  }
}

base::Status UConn::handlePostHandshake(const Msg& m) {
  if (version_ == kVersion12) {
    if (m.type != kHelloRequest || !m.body.empty()) return base::fail(unexpected("post-handshake message"));
    // Renegotiation is refused (RFC 5746 allows the warning).
    std::unique_lock w(writeMu_, std::try_to_lock);
    if (w.owns_lock()) {
      std::uint8_t a[2] = {1, static_cast<std::uint8_t>(Alert::no_renegotiation)};
      if (queueRecord(kAlertRecord, a)) (void)flush();
    }
    return {};
  }
  const Hash H = suite_->prf;
  const std::size_t L = hashSize(H);
  if (m.type == kNewSessionTicket) {
    NewSessionTicket13 t = TRY(parseNewSessionTicket13(m.body));
    Ticket13 entry;
    entry.suite = suite_->id;
    entry.psk = hkdfExpandLabel(H, resumptionSecret_, "resumption", t.nonce, L);
    entry.ticket = std::move(t.ticket);
    entry.ageAdd = t.ageAdd;
    entry.lifetime = t.lifetime;
    entry.received = base::Clock::now();
    if (t.lifetime > 0) cache_->put13(cacheKey(), std::move(entry));
    return {};
  }
  if (m.type == kKeyUpdate) {
    if (m.body.size() != 1 || m.body[0] > 1) return base::fail(decodeError("malformed KeyUpdate"));
    if (hsPos_ != hsBuf_.size()) return base::fail(unexpected("handshake data across the key change"));
    base::Bytes next = hkdfExpandLabel(H, trafficRead_, "traffic upd", {}, L);
    wipe(trafficRead_);
    trafficRead_ = std::move(next);
    readProt_ = TRY(RecordProtection::forTls13(*suite_, trafficRead_));
    if (m.body[0] == 1) {
      std::lock_guard w(writeMu_);
      TRY(keyUpdateLocked(false));
    }
    return {};
  }
  return base::fail(unexpected("post-handshake message"));
}

base::Status UConn::keyUpdateLocked(bool requestPeer) {
  if (writeErr_) return base::fail(*writeErr_);
  std::uint8_t body = requestPeer ? 1 : 0;
  TRY(queueRecord(kHandshakeRecord, handshakeMsg(kKeyUpdate, base::ByteSpan(&body, 1))));
  TRY(flush());
  const Hash H = suite_->prf;
  base::Bytes next = hkdfExpandLabel(H, trafficWrite_, "traffic upd", {}, hashSize(H));
  wipe(trafficWrite_);
  trafficWrite_ = std::move(next);
  writeProt_ = TRY(RecordProtection::forTls13(*suite_, trafficWrite_));
  return {};
}

base::Status UConn::sendKeyUpdate(bool requestPeer) {
  TRY(handshake());
  if (version_ != kVersion13) return base::fail(base::Error("tls: KeyUpdate needs TLS 1.3"));
  std::lock_guard w(writeMu_);
  return keyUpdateLocked(requestPeer);
}

base::Status UConn::write(base::ByteSpan buf) {
  TRY(handshake());
  std::lock_guard lock(writeMu_);
  if (writeErr_) return base::fail(*writeErr_);
  if (closed_ || writeClosed_) return base::fail(base::Error::closed());
  while (!buf.empty()) {
    std::size_t n = std::min(buf.size(), kFlushAt);
    TRY(queueRecord(kApplicationData, buf.first(n)));
    buf = buf.subspan(n);
    TRY(flush());
  }
  return {};
}

base::Status UConn::close() {
  if (closed_.exchange(true)) return {};
  if (hsDone_) {
    std::unique_lock w(writeMu_, std::try_to_lock);
    if (w.owns_lock() && !writeErr_ && !writeClosed_) {
      std::uint8_t a[2] = {1, 0};
      if (queueRecord(kAlertRecord, a)) (void)flush();
    }
  }
  return inner_->close();
}

base::Status UConn::closeWrite() {
  TRY(handshake());
  std::lock_guard lock(writeMu_);
  if (writeClosed_ || closed_) return {};
  writeClosed_ = true;
  if (writeErr_) return base::fail(*writeErr_);
  std::uint8_t a[2] = {1, 0};
  TRY(queueRecord(kAlertRecord, a));
  return flush();
}

ConnectionState UConn::connectionState() const {
  ConnectionState s;
  s.version = version_;
  s.cipherSuite = suite_ ? suite_->id : 0;
  s.group = group_;
  s.negotiatedProtocol = alpn_;
  s.didResume = didResume_;
  s.certificateCompression = certCompression_;
  s.peerCertificates = peerCerts_;
  s.verifiedChains = chains_;
  return s;
}

}  // namespace platform::tls
