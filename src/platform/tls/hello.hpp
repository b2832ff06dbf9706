#pragma once
// ClientHellos as data: a fingerprint description lists the cipher suites, compression
// methods and extensions a browser sends, in its order; ApplyPreset fills in what belongs
// to one connection (GREASE values, key shares, versions, server name, session ticket) and
// MarshalClientHello lays the message out with its padding.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/tls/keys.hpp"

namespace platform::tls {

// Stands for a GREASE value (RFC 8701) in suite, group, version and extension lists.
inline constexpr std::uint16_t kGreasePlaceholder = 0x0A0A;
bool isGrease(std::uint16_t v);

enum class Ext : std::uint8_t {
  server_name,
  status_request,
  supported_groups,
  ec_point_formats,
  signature_algorithms,
  alpn,
  signed_certificate_timestamp,
  padding,
  extended_master_secret,
  compress_certificate,
  record_size_limit,
  session_ticket,
  supported_versions,
  cookie,
  psk_key_exchange_modes,
  key_share,
  next_protocol_negotiation,
  channel_id,
  renegotiation_info,
  grease,
  generic,  // any other type, written with its raw body
};
// The wire type of an extension kind (0 for grease and generic, whose type is their own).
std::uint16_t extType(Ext k);

struct KeyShareEntry {
  std::uint16_t group = 0;
  base::Bytes data;  // empty or one byte: filled with a key pair by ApplyPreset
};

struct Extension {
  Ext kind = Ext::generic;
  std::uint16_t type = 0;               // grease and generic only
  std::vector<std::uint16_t> values;    // groups, schemes, versions, compression algorithms
  base::Bytes bytes;                    // point formats, modes, ticket, cookie, raw body
  std::vector<std::string> protocols;   // ALPN
  std::string serverName;
  std::vector<KeyShareEntry> shares;
  std::uint16_t limit = 0;              // record_size_limit

  static Extension of(Ext k) {
    Extension e;
    e.kind = k;
    return e;
  }
  static Extension list16(Ext k, std::vector<std::uint16_t> v) {
    Extension e = of(k);
    e.values = std::move(v);
    return e;
  }
  static Extension list8(Ext k, base::Bytes b) {
    Extension e = of(k);
    e.bytes = std::move(b);
    return e;
  }
};

struct ClientHelloSpec {
  std::vector<std::uint16_t> cipherSuites;
  base::Bytes compressionMethods;  // empty: the null method only
  std::vector<Extension> extensions;
  std::uint16_t tlsVersMin = 0, tlsVersMax = 0;  // both 0: from supported_versions
  // Derives the session ID from a resumed session's ticket.
  std::function<base::Bytes(base::ByteSpan ticket)> getSessionID;
};

// A fingerprint: (client, version) and, for the randomized ones, a seed.
struct ClientHelloID {
  std::string client;
  std::string version;
  std::optional<std::array<std::uint8_t, 32>> seed;

  std::string str() const { return client + "-" + version; }
  bool isRandomized() const;
  bool operator==(const ClientHelloID& o) const { return client == o.client && version == o.version; }
};

// The fingerprint of a lower-case `utls` name ("hellochrome_70", "hellorandomized", ...);
// none for names outside the table (including "" and "none", which the caller decides).
std::optional<ClientHelloID> clientHelloIDByName(std::string_view name);
// Every fixed fingerprint with a table.
std::vector<ClientHelloID> fixedClientHelloIDs();

// The name that stands for the platform's own, unmimicked ClientHello; like "none".
inline constexpr const char* kPlatformHelloName = "helloplatform";
// A fingerprint name as a user gives it, letter case ignored: "" is dflt, "none" and the
// platform's name are no fingerprint (the platform's TLS client), the rest names a table entry.
// Anything else: "invalid ClientHelloID: '%v'" with the lower-cased name.
base::Result<std::optional<ClientHelloID>> parseClientHelloName(std::string_view text,
                                                                const ClientHelloID& dflt);

// The fixed table of id, or an error naming it.
base::Result<ClientHelloSpec> fixedSpec(const ClientHelloID& id);
// A generated description; draws a seed for id when it has none. alpn is the
// connection's protocol list (h2, http/1.1 when empty).
base::Result<ClientHelloSpec> generateRandomizedSpec(ClientHelloID& id,
                                                     const std::vector<std::string>& alpn);

// The SHAKE256 draws of the randomized generator.
class HelloPrng {
 public:
  explicit HelloPrng(const std::array<std::uint8_t, 32>& seed);
  std::uint64_t uint64();
  std::int64_t int63() { return static_cast<std::int64_t>(uint64() & 0x7fffffffffffffffULL); }
  // Uniform in [0, n).
  std::int64_t intn(std::int64_t n);
  std::vector<int> perm(int n);
  template <class T>
  void shuffle(std::vector<T>& v) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[static_cast<std::size_t>(intn(static_cast<std::int64_t>(i)))]);
  }
  bool FlipWeightedCoin(double w);

 private:
  std::mutex mu_;
  std::array<std::uint8_t, 32> seed_;
  base::Bytes out_;
  std::size_t pos_ = 0;
};

// The name a server_name extension carries for a connection's server name: none ("") for
// IP literals (bracketed or with a zone too), and an absolute name without its final dot,
// neither being allowed there (RFC 6066 section 3).
std::string sniHostName(std::string_view serverName);

// What ApplyPreset takes from the connection.
struct HelloContext {
  std::string serverName;  // empty for IP literals: no server_name is sent
  std::vector<std::string> alpn;  // replaces the description's ALPN list when not empty
  std::function<void(base::MutByteSpan)> rand;
  base::Bytes sessionTicket;  // a cached TLS 1.2 session's ticket, resumed when offered
};

// The prepared ClientHello and what the handshake needs to remember of it.
struct ClientHello {
  std::array<std::uint8_t, 32> random{};
  base::Bytes sessionId;
  std::vector<std::uint16_t> cipherSuites;
  base::Bytes compressionMethods;
  std::vector<Extension> extensions;
  std::uint16_t minVersion = 0, maxVersion = 0;
  std::vector<std::uint16_t> supportedVersions;  // high to low
  std::array<std::uint16_t, 5> greaseSeed{};
  std::map<std::uint16_t, KeyShare> keys;  // by group
  bool resumingTicket = false;

  // Offered values, for checking the server's choices.
  bool offersSuite(std::uint16_t s) const;
  const Extension* find(Ext k) const;
  bool offers(Ext k) const { return find(k) != nullptr; }
  std::vector<std::uint16_t> signatureSchemes() const;
  std::vector<std::uint16_t> groups() const;
};

std::uint16_t greaseValue(std::uint16_t seed);

base::Status ApplyPreset(const ClientHelloSpec& spec, HelloContext& ctx, ClientHello& out);
// The handshake message (type 1, with its 4-byte header).
base::Result<base::Bytes> MarshalClientHello(const ClientHello& hello);
// The unpadded length L of the padding rule.
std::size_t unpaddedLength(const ClientHello& hello);

}  // namespace platform::tls
