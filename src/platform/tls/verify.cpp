/*
 * Decides whether a TLS server's certificates can be accepted for a given host, and returns the
 * leaf's public key with the chain that was built. Each DER entry is parsed, the first is verified
 * as the leaf against a root store cached for the process, with the rest as untrusted helpers, and
 * then the host is matched against that leaf. Failures come back as errors carrying a TLS alert.
 * leafPublicKey does no trust or name check, so its result proves nothing about the peer by
 * itself.
 */
#include "platform/tls/verify.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include "platform/http/tls_client.hpp"
#include "platform/net/addr.hpp"
#include "platform/tls/alert.hpp"

namespace platform::tls {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves p past what it read, so a p short of the end means trailing bytes, and such an
// entry is refused like one that does not parse. Null covers both cases.
X509Ptr parseDer(base::ByteSpan der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x != nullptr && p != der.data() + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return X509Ptr(x);
}

// Loading the roots costs milliseconds, so the store is kept while the variables and the
// file that choose it stay the same.
std::shared_ptr<X509_STORE> rootStore() {
  static std::mutex mu;
  static std::shared_ptr<X509_STORE> store;
  static std::string key = "\x01";
  std::string k = http::trustStoreKey();
  std::lock_guard lock(mu);
  // A changed key replaces the store, while callers still verifying keep the old one alive through
  // their own shared_ptr.
  if (!store || k != key) {
    X509_STORE* s = X509_STORE_new();
    if (s == nullptr) return nullptr;
    X509_STORE_set_default_paths(s);
    store.reset(s, X509_STORE_free);
    key = k;
  }
  return store;
}

// Validity dates and missing trust get their own alerts; other codes, such as a wrong purpose,
// stay bad_certificate. The text carries OpenSSL's reason in each case.
base::Error verifyError(int code) {
  Alert a = Alert::bad_certificate;
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: a = Alert::certificate_expired; break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED: a = Alert::unknown_ca; break;
    default: break;
  }
  return localError(a, std::string("failed to verify certificate: ") +
                           X509_verify_cert_error_string(code));
}

}  // namespace

base::Result<PkeyPtr> leafPublicKey(base::ByteSpan der) {
  X509Ptr leaf = parseDer(der);
  if (!leaf) return base::fail(localError(Alert::bad_certificate, "failed to parse certificate"));
  EVP_PKEY* k = X509_get_pubkey(leaf.get());
  if (k == nullptr) return base::fail(localError(Alert::unsupported_certificate, "unsupported certificate key"));
  return PkeyPtr(k);
}

base::Result<VerifiedPeer> verifyServerChain(const std::vector<base::Bytes>& der,
                                             const std::string& host) {
  if (der.empty()) return base::fail(localError(Alert::bad_certificate, "server sent no certificate"));
  // A valid chain only shows that some certified server answered, so without a name to match there
  // is nothing to accept.
  if (host.empty())
    return base::fail(localError(Alert::internal_error, "no server name to verify the certificate against"));
  std::vector<X509Ptr> certs;
  for (const base::Bytes& d : der) {
    X509Ptr x = parseDer(d);
    if (!x) return base::fail(localError(Alert::bad_certificate, "failed to parse certificate"));
    certs.push_back(std::move(x));
  }
  auto store = rootStore();
  if (!store) return base::fail(localError(Alert::internal_error, "no certificate store"));
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack borrows pointers that certs owns, which is why it is released below with
  // sk_X509_free, which leaves the elements alone.
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  base::Result<VerifiedPeer> result = base::fail(localError(Alert::internal_error, "verification failed"));
  if (ctx != nullptr && X509_STORE_CTX_init(ctx, store.get(), certs[0].get(), untrusted) == 1) {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    if (X509_verify_cert(ctx) != 1) {
      result = base::fail(verifyError(X509_STORE_CTX_get_error(ctx)));
    } else {
      bool isIp = platform::net::IpAddr::parse(host).has_value();
      // An absolute name is the same name as the one without its final dot.
      std::string_view name = host;
      // For example, "example.org." is matched as "example.org". A lone "." is left as it is,
      // since an empty name would remain.
      if (!isIp && name.size() > 1 && name.ends_with('.')) name.remove_suffix(1);
      int ok = isIp ? X509_check_ip_asc(certs[0].get(), host.c_str(), 0)
                    : X509_check_host(certs[0].get(), name.data(), name.size(), 0, nullptr);
      // The check functions return 0 for a mismatch and negative values for errors, so only 1
      // counts as a match.
      if (ok != 1) {
        result = base::fail(localError(Alert::bad_certificate,
                                       "failed to verify certificate: certificate is not valid for " + host));
      } else {
        VerifiedPeer peer;
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
        std::vector<base::Bytes> out;
        // This is the path OpenSSL built, which can differ from the list the server sent. With p
        // null, i2d_X509 allocates the buffer, so each round frees its own.
        for (int i = 0; i < sk_X509_num(chain); ++i) {
          unsigned char* p = nullptr;
          int n = i2d_X509(sk_X509_value(chain, i), &p);
          if (n > 0) out.emplace_back(p, p + n);
          OPENSSL_free(p);
        }
        peer.chains.push_back(std::move(out));
        EVP_PKEY* k = X509_get_pubkey(certs[0].get());
        if (k == nullptr) {
          result = base::fail(localError(Alert::unsupported_certificate, "unsupported certificate key"));
        } else {
          peer.leafKey.reset(k);
          result = std::move(peer);
        }
      }
    }
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  return result;
}

}  // namespace platform::tls
