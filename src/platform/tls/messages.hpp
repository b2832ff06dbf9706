#pragma once
// Parsers of the server's handshake messages (RFC 8446 section 4, RFC 5246 section 7.4).
// Each takes a message body without its 4-byte header, checks every length before use,
// refuses trailing bytes and duplicate extensions, and fails with decode_error.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace platform::tls {

// Handshake message types.
inline constexpr std::uint8_t kHelloRequest = 0, kClientHelloMsg = 1, kServerHelloMsg = 2,
                              kNewSessionTicket = 4, kEndOfEarlyData = 5,
                              kEncryptedExtensions = 8, kCertificateMsg = 11,
                              kServerKeyExchange = 12, kCertificateRequest = 13,
                              kServerHelloDone = 14, kCertificateVerify = 15,
                              kClientKeyExchange = 16, kFinished = 20, kCertificateStatus = 22,
                              kKeyUpdate = 24, kCompressedCertificate = 25, kNextProtocol = 67,
                              kMessageHash = 254;

// The random of a HelloRetryRequest (RFC 8446 section 4.1.3).
extern const std::array<std::uint8_t, 32> kHelloRetryRandom;

struct ServerHello {
  std::uint16_t legacyVersion = 0;
  std::array<std::uint8_t, 32> random{};
  base::Bytes sessionId;
  std::uint16_t cipherSuite = 0;
  std::uint8_t compression = 0;
  bool isHelloRetry = false;
  std::vector<std::uint16_t> extensionTypes;  // in order
  std::optional<std::uint16_t> supportedVersion;
  std::optional<std::uint16_t> keyShareGroup;  // HRR: the selected group
  base::Bytes keyShareData;
  base::Bytes cookie;
  std::optional<std::string> alpn;
  std::vector<std::string> npnProtocols;
  bool npn = false;
  bool extendedMasterSecret = false;
  std::optional<base::Bytes> renegotiationInfo;
  bool sessionTicket = false;
  bool statusRequest = false;
  bool preSharedKey = false;
  std::optional<std::uint16_t> recordSizeLimit;
};
base::Result<ServerHello> parseServerHello(base::ByteSpan body);

struct EncryptedExtensions {
  std::vector<std::uint16_t> extensionTypes;
  std::optional<std::string> alpn;
  std::optional<std::uint16_t> recordSizeLimit;
};
base::Result<EncryptedExtensions> parseEncryptedExtensions(base::ByteSpan body);

// The DER certificates of a Certificate message, leaf first.
base::Result<std::vector<base::Bytes>> parseCertificate13(base::ByteSpan body);
base::Result<std::vector<base::Bytes>> parseCertificate12(base::ByteSpan body);

struct CertificateVerify {
  std::uint16_t scheme = 0;
  base::Bytes signature;
};
base::Result<CertificateVerify> parseCertificateVerify(base::ByteSpan body);

struct NewSessionTicket13 {
  std::uint32_t lifetime = 0;
  std::uint32_t ageAdd = 0;
  base::Bytes nonce;
  base::Bytes ticket;
};
base::Result<NewSessionTicket13> parseNewSessionTicket13(base::ByteSpan body);

struct NewSessionTicket12 {
  std::uint32_t lifetime = 0;
  base::Bytes ticket;
};
base::Result<NewSessionTicket12> parseNewSessionTicket12(base::ByteSpan body);

// ServerKeyExchange of the ECDHE (named curve) and DHE suites; signed is what the signature covers
// after the two randoms.
struct ServerKeyExchange {
  std::uint16_t group = 0;          // ECDHE
  base::Bytes publicValue;          // ECDHE point or DHE Ys
  base::Bytes dhP, dhG;             // DHE
  base::Bytes params;               // the signed parameters as sent
  std::uint16_t scheme = 0;
  base::Bytes signature;
};
base::Result<ServerKeyExchange> parseServerKeyExchange(base::ByteSpan body, bool dhe);

// The certificate request's context (TLS 1.3); TLS 1.2 requests are only checked for form.
base::Result<base::Bytes> parseCertificateRequest13(base::ByteSpan body);
base::Status parseCertificateRequest12(base::ByteSpan body);

// RFC 8879: the Certificate message body inside a CompressedCertificate, decompressed with one
// of the algorithms offered.
base::Result<base::Bytes> compressedCertificateMsg(base::ByteSpan body,
                                                   const std::vector<std::uint16_t>& offered);
inline constexpr std::size_t kMaxUncompressedCertificate = 1 << 24;

base::Error decodeError(const std::string& what);

}  // namespace platform::tls
