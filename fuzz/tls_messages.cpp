// The parsers of the server's handshake messages and of compressed certificates. They never
// read out of bounds, and what they accept holds together: certificates are non-empty, a
// decompressed certificate has exactly its announced length.
#include "fuzz/common/fuzz.hpp"
#include "platform/tls/messages.hpp"

namespace tls = platform::tls;

// Runs one handshake parser per input: the first byte modulo ten picks it and the remaining bytes
// are the message body. Where a parser's result is dropped, the run can only expose a crash or bad
// read. A refused body is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t which = in.byte();
  base::ByteSpan body = in.rest();
  switch (which % 10) {
    case 0:
      if (auto sh = tls::parseServerHello(body)) {
        FUZZ_CHECK(sh->sessionId.size() <= 32);
        // Comparing the two booleans tests both directions, so neither the flag nor the special
        // random may appear alone.
        FUZZ_CHECK(sh->isHelloRetry == (sh->random == tls::kHelloRetryRandom));
      }
      break;
    case 1: (void)tls::parseEncryptedExtensions(body); break;
    case 2:
    case 3: {
      auto certs = which % 10 == 2 ? tls::parseCertificate13(body) : tls::parseCertificate12(body);
      if (certs)
        for (const auto& c : *certs) FUZZ_CHECK(!c.empty() && c.size() < body.size());
      break;
    }
    case 4:
      if (auto cv = tls::parseCertificateVerify(body)) FUZZ_CHECK(!cv->signature.empty());
      break;
    case 5: (void)tls::parseNewSessionTicket13(body); break;
    case 6: (void)tls::parseNewSessionTicket12(body); break;
    case 7:
      // The selector's top bit doubles as the second argument: 7 passes false, while 137 (0x89)
      // also lands here and passes true.
      if (auto ske = tls::parseServerKeyExchange(body, which & 0x80)) {
        FUZZ_CHECK(ske->params.size() < body.size());
        // The size check above keeps this comparison inside the body.
        FUZZ_CHECK(std::equal(ske->params.begin(), ske->params.end(), body.begin()));
      }
      break;
    case 8:
      (void)tls::parseCertificateRequest13(body);
      (void)tls::parseCertificateRequest12(body);
      break;
    case 9: {
      auto out = tls::compressedCertificateMsg(body, {1, 2});
      if (out) {
        FUZZ_CHECK(body.size() >= 8);
        // The size check must come first, as this indexes up to body[4]. The length is big-endian:
        // bytes 0, 1, 2 give 258.
        std::size_t announced = (std::size_t{body[2]} << 16) | (std::size_t{body[3]} << 8) | body[4];
        FUZZ_CHECK(out->size() == announced);
        FUZZ_CHECK(announced <= tls::kMaxUncompressedCertificate);
      }
      break;
    }
  }
  return 0;
}
