/*
 * Turns the bodies of a TLS server's handshake messages into plain structs. Each parser puts a
 * ByteReader over the body, reads the fields in wire order and copies what it keeps, so results do
 * not point into the caller's buffer. Parsers of messages with an extension block hand it to
 * eachExtension, which does the framing and calls back once per extension. Malformed input ends in
 * decode_error, while duplicate extensions and certificate decompression have alerts of their own.
 * A compressed certificate is first expanded by compressedCertificateMsg, whose result is again a
 * Certificate body.
 */
#include "platform/tls/messages.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <fmt/format.h>

#include "platform/tls/alert.hpp"

namespace platform::tls {

const std::array<std::uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

base::Error decodeError(const std::string& what) { return localError(Alert::decode_error, what); }

namespace {
using R = base::ByteReader;

// Gives a failed Status, which extension callbacks return as it is; parsers that return a Result
// pass it through TRY to leave with the error.
base::Status bad(const char* msg) { return base::fail(decodeError(std::string("malformed ") + msg)); }

base::Bytes copyOf(base::ByteSpan s) { return base::Bytes(s.begin(), s.end()); }

// Walks an extension block, refusing duplicates; fn(type, body reader) parses one.
template <class Fn>
base::Status eachExtension(R& r, std::vector<std::uint16_t>& types, const char* msg, Fn&& fn) {
  // No block at all is accepted here, as a TLS 1.2 ServerHello may end after the compression byte.
  // Messages that must carry the block check for its two length bytes before calling.
  if (r.empty()) return {};
  return r.prefixed16([&](R& list) -> base::Status {
    while (!list.empty()) {
      std::uint16_t type;
      R ext;
      if (!list.u16be(type) || !list.prefixed16(ext)) return bad(msg);
      // The search runs before fn, so a repeated type cannot overwrite fields set by the first
      // one. types doubles as the caller's record of which extensions came and in what order.
      if (std::find(types.begin(), types.end(), type) != types.end()) {
        return base::fail(localError(Alert::illegal_parameter,
                                     fmt::format("duplicate extension {} in {}", type, msg)));
      }
      types.push_back(type);
      TRY(fn(type, ext));
      // fn has to consume the whole body. A callback that ignores a type must skip its bytes, or
      // the message is refused.
      if (!ext.empty()) return bad(msg);
    }
    return {};
  });
}

// ALPN in a server message: exactly one non-empty protocol (RFC 7301 section 3.1).
base::Status oneProtocol(R& ext, std::optional<std::string>& out, const char* msg) {
  bool ok = ext.prefixed16([&](R& list) {
    base::ByteSpan name;
    if (!list.prefixedBytes8(name) || name.empty()) return false;
    out = std::string(base::asText(name));
    return true;
  });
  return ok ? base::Status{} : bad(msg);
}
}  // namespace

base::Result<ServerHello> parseServerHello(base::ByteSpan body) {
  ServerHello sh;
  R r(body);
  base::ByteSpan sid;
  // The reads run left to right and stop at the first failure, so sid.size() is looked at only
  // once sid has been read. 32 bytes is the protocol's limit for a session ID.
  if (!r.u16be(sh.legacyVersion) || !r.copy(sh.random) || !r.prefixedBytes8(sid) ||
      sid.size() > 32 || !r.u16be(sh.cipherSuite) || !r.u8(sh.compression)) {
    TRY(bad("ServerHello"));
  }
  sh.sessionId = copyOf(sid);
  // Has to be set before the extensions are walked, because the key_share case depends on it.
  sh.isHelloRetry = sh.random == kHelloRetryRandom;
  TRY(eachExtension(r, sh.extensionTypes, "ServerHello", [&](std::uint16_t type, R& e) -> base::Status {
    switch (type) {
      case 43: {
        // A server sends the one version it selected, not a list, so there is no length prefix.
        std::uint16_t v;
        if (!e.u16be(v)) return bad("supported_versions");
        sh.supportedVersion = v;
        return {};
      }
      case 51: {
        std::uint16_t g;
        if (!e.u16be(g)) return bad("key_share");
        // A HelloRetryRequest names only the group and its body ends here: 00 1d is group 29. A
        // real ServerHello goes on with a length and the key, such as 00 1d 00 20 and 32 bytes for
        // X25519.
        sh.keyShareGroup = g;
        if (sh.isHelloRetry) return {};
        base::ByteSpan d;
        if (!e.prefixedBytes16(d) || d.empty()) return bad("key_share");
        sh.keyShareData = copyOf(d);
        return {};
      }
      case 44: {
        base::ByteSpan c;
        if (!e.prefixedBytes16(c) || c.empty()) return bad("cookie");
        sh.cookie = copyOf(c);
        return {};
      }
      case 16: return oneProtocol(e, sh.alpn, "ALPN");
      // This list has no length of its own and runs to the end of the extension. An empty body is
      // valid, which is why npn is kept apart from npnProtocols.
      case 13172:
        sh.npn = true;
        while (!e.empty()) {
          base::ByteSpan p;
          if (!e.prefixedBytes8(p)) return bad("next_protocol_negotiation");
          sh.npnProtocols.emplace_back(base::asText(p));
        }
        return {};
      // Here and for types 35 and 5 nothing is read, so eachExtension refuses a body that is not
      // empty.
      case 23: sh.extendedMasterSecret = true; return {};
      case 0xff01: {
        base::ByteSpan v;
        if (!e.prefixedBytes8(v)) return bad("renegotiation_info");
        // Being optional, the field keeps an empty value, as sent in a first handshake, distinct
        // from an absent extension.
        sh.renegotiationInfo = copyOf(v);
        return {};
      }
      case 35: sh.sessionTicket = true; return {};
      case 5: sh.statusRequest = true; return {};
      case 41: {
        std::uint16_t id;
        if (!e.u16be(id)) return bad("pre_shared_key");
        sh.preSharedKey = true;
        return {};
      }
      case 28: {
        std::uint16_t l;
        if (!e.u16be(l)) return bad("record_size_limit");
        sh.recordSizeLimit = l;
        return {};
      }
      default:
        // Known empty or opaque bodies (server_name ack, point formats, SCT list) and
        // anything else: the handshake checks the type was offered.
        (void)e.skip(e.remaining());
        return {};
    }
  }));
  if (!r.empty()) TRY(bad("ServerHello"));
  return sh;
}

base::Result<EncryptedExtensions> parseEncryptedExtensions(base::ByteSpan body) {
  EncryptedExtensions ee;
  R r(body);
  // The block is mandatory here, and eachExtension would let an empty body pass. A server with
  // nothing to say sends 00 00.
  if (r.remaining() < 2) TRY(bad("EncryptedExtensions"));
  TRY(eachExtension(r, ee.extensionTypes, "EncryptedExtensions", [&](std::uint16_t type, R& e) -> base::Status {
    if (type == 16) return oneProtocol(e, ee.alpn, "ALPN");
    if (type == 28) {
      std::uint16_t l;
      if (!e.u16be(l)) return bad("record_size_limit");
      ee.recordSizeLimit = l;
      return {};
    }
    (void)e.skip(e.remaining());
    return {};
  }));
  if (!r.empty()) TRY(bad("EncryptedExtensions"));
  return ee;
}

base::Result<std::vector<base::Bytes>> parseCertificate13(base::ByteSpan body) {
  std::vector<base::Bytes> certs;
  R r(body);
  base::ByteSpan context;
  // The context must be empty in a server's handshake certificate; only answers to a certificate
  // request carry one.
  if (!r.prefixedBytes8(context) || !context.empty()) TRY(bad("Certificate"));
  bool ok = r.prefixed24([&](R& list) {
    while (!list.empty()) {
      base::ByteSpan der, exts;
      // Each entry is a 3-byte length and DER, then a 2-byte length and that certificate's
      // extensions. The extensions are read to reach the next entry and then dropped. An empty
      // list is not refused here and gives an empty vector.
      if (!list.prefixedBytes24(der) || der.empty() || !list.prefixedBytes16(exts)) return false;
      certs.push_back(copyOf(der));
    }
    return true;
  });
  if (!ok || !r.empty()) TRY(bad("Certificate"));
  return certs;
}

// The TLS 1.2 form has neither a context nor extensions per certificate, so the two parsers cannot
// stand in for each other.
base::Result<std::vector<base::Bytes>> parseCertificate12(base::ByteSpan body) {
  std::vector<base::Bytes> certs;
  R r(body);
  bool ok = r.prefixed24([&](R& list) {
    while (!list.empty()) {
      base::ByteSpan der;
      if (!list.prefixedBytes24(der) || der.empty()) return false;
      certs.push_back(copyOf(der));
    }
    return true;
  });
  if (!ok || !r.empty()) TRY(bad("Certificate"));
  return certs;
}

base::Result<CertificateVerify> parseCertificateVerify(base::ByteSpan body) {
  CertificateVerify cv;
  R r(body);
  base::ByteSpan sig;
  if (!r.u16be(cv.scheme) || !r.prefixedBytes16(sig) || sig.empty() || !r.empty())
    TRY(bad("CertificateVerify"));
  cv.signature = copyOf(sig);
  return cv;
}

base::Result<NewSessionTicket13> parseNewSessionTicket13(base::ByteSpan body) {
  NewSessionTicket13 t;
  R r(body);
  base::ByteSpan nonce, ticket, exts;
  // The nonce may be empty but the ticket may not. The extensions are checked only for their outer
  // length and not kept.
  if (!r.u32be(t.lifetime) || !r.u32be(t.ageAdd) || !r.prefixedBytes8(nonce) ||
      !r.prefixedBytes16(ticket) || ticket.empty() || !r.prefixedBytes16(exts) || !r.empty())
    TRY(bad("NewSessionTicket"));
  t.nonce = copyOf(nonce);
  t.ticket = copyOf(ticket);
  return t;
}

// Unlike the TLS 1.3 parser this accepts an empty ticket, which a TLS 1.2 server may send when it
// decides not to issue one after all.
base::Result<NewSessionTicket12> parseNewSessionTicket12(base::ByteSpan body) {
  NewSessionTicket12 t;
  R r(body);
  base::ByteSpan ticket;
  if (!r.u32be(t.lifetime) || !r.prefixedBytes16(ticket) || !r.empty()) TRY(bad("NewSessionTicket"));
  t.ticket = copyOf(ticket);
  return t;
}

// Nothing in the message tells the two layouts apart, so the caller must pass dhe to match the
// negotiated suite.
base::Result<ServerKeyExchange> parseServerKeyExchange(base::ByteSpan body, bool dhe) {
  ServerKeyExchange ske;
  R r(body);
  if (dhe) {
    base::ByteSpan p, g, y;
    if (!r.prefixedBytes16(p) || p.empty() || !r.prefixedBytes16(g) || g.empty() ||
        !r.prefixedBytes16(y) || y.empty())
      TRY(bad("ServerKeyExchange"));
    ske.dhP = copyOf(p);
    ske.dhG = copyOf(g);
    ske.publicValue = copyOf(y);
  } else {
    std::uint8_t curveType;
    base::ByteSpan point;
    if (!r.u8(curveType) || curveType != 3 || !r.u16be(ske.group) || !r.prefixedBytes8(point) ||
        point.empty())
      TRY(bad("ServerKeyExchange"));
    ske.publicValue = copyOf(point);
  }
  // Everything consumed so far is what the signature covers, so this must run before the scheme is
  // read. For X25519 it is 1 + 2 + 1 + 32 = 36 bytes.
  std::size_t paramsLen = body.size() - r.remaining();
  ske.params.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(paramsLen));
  base::ByteSpan sig;
  if (!r.u16be(ske.scheme) || !r.prefixedBytes16(sig) || sig.empty() || !r.empty())
    TRY(bad("ServerKeyExchange"));
  ske.signature = copyOf(sig);
  return ske;
}

base::Result<base::Bytes> parseCertificateRequest13(base::ByteSpan body) {
  R r(body);
  base::ByteSpan context;
  std::vector<std::uint16_t> types;
  if (!r.prefixedBytes8(context) || r.remaining() < 2) TRY(bad("CertificateRequest"));
  TRY(eachExtension(r, types, "CertificateRequest", [](std::uint16_t, R& e) -> base::Status {
    (void)e.skip(e.remaining());
    return {};
  }));
  if (!r.empty()) TRY(bad("CertificateRequest"));
  // The context is returned because the client's Certificate message has to repeat it.
  return copyOf(context);
}

base::Status parseCertificateRequest12(base::ByteSpan body) {
  R r(body);
  base::ByteSpan types, sigs, cas;
  if (!r.prefixedBytes8(types) || !r.prefixedBytes16(sigs) || !r.prefixedBytes16(cas) || !r.empty())
    return bad("CertificateRequest");
  return {};
}

namespace {
// On entry out has the announced size, which is how the expected length gets in; on success it
// holds exactly that many bytes.
base::Status decompressZlib(base::ByteSpan in, base::Bytes& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return base::fail(localError(Alert::internal_error, "zlib init failed"));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  // One spare byte shows a stream that expands past its announced length.
  std::size_t want = out.size();
  out.resize(want + 1);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // One call with Z_FINISH must reach the end of the stream. With 1000 bytes announced the buffer
  // is 1001: a 900-byte stream gives got = 900, a 1001-byte one gives 1001, and a longer one never
  // reports Z_STREAM_END. All three are refused.
  int rc = inflate(&z, Z_FINISH);
  // Must be taken before out shrinks back, since avail_out counts against the enlarged buffer.
  std::size_t got = out.size() - z.avail_out;
  inflateEnd(&z);
  out.resize(want);
  if (rc != Z_STREAM_END || got != want || z.avail_in != 0) {
    return base::fail(localError(Alert::bad_certificate, "compressed certificate does not match its length"));
  }
  return {};
}

// Follows the same contract as decompressZlib, spare byte included. The decoder updates the counts
// and pointers in place, so availIn left above zero means data after the end of the stream.
base::Status decompressBrotli(base::ByteSpan in, base::Bytes& out) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return base::fail(localError(Alert::internal_error, "brotli init failed"));
  std::size_t want = out.size();
  out.resize(want + 1);
  std::size_t availIn = in.size(), availOut = out.size();
  const std::uint8_t* nextIn = in.data();
  std::uint8_t* nextOut = out.data();
  BrotliDecoderResult rc =
      BrotliDecoderDecompressStream(s, &availIn, &nextIn, &availOut, &nextOut, nullptr);
  BrotliDecoderDestroyInstance(s);
  std::size_t got = out.size() - availOut;
  out.resize(want);
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || got != want || availIn != 0) {
    return base::fail(localError(Alert::bad_certificate, "compressed certificate does not match its length"));
  }
  return {};
}
}  // namespace

base::Result<base::Bytes> compressedCertificateMsg(base::ByteSpan body,
                                                   const std::vector<std::uint16_t>& offered) {
  R r(body);
  std::uint16_t alg = 0;
  std::uint32_t len = 0;
  base::ByteSpan data;
  if (!r.u16be(alg) || !r.u24be(len) || !r.prefixedBytes24(data) || !r.empty())
    TRY(bad("CompressedCertificate"));
  if (len > kMaxUncompressedCertificate) {
    return base::fail(localError(Alert::bad_certificate,
                                 fmt::format("compressed certificate too large: {} bytes", len)));
  }
  // Checked before out is allocated, so an algorithm the client did not offer costs no memory.
  if (std::find(offered.begin(), offered.end(), alg) == offered.end()) {
    return base::fail(localError(Alert::illegal_parameter,
                                 fmt::format("unsupported certificate compression algorithm {}", alg)));
  }
  base::Bytes out(len);
  if (alg == 1) {
    TRY(decompressZlib(data, out));
  } else if (alg == 2) {
    TRY(decompressBrotli(data, out));
  } else {
    // Reached when the caller offered an algorithm that has no decoder here.
    return base::fail(localError(Alert::illegal_parameter,
                                 fmt::format("unsupported certificate compression algorithm {}", alg)));
  }
  return out;
}

}  // namespace platform::tls
