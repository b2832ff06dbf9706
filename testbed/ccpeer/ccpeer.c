// A TLS 1.3 server on Debian's android-libboringssl-dev that compresses its certificate with
// zlib (1) or brotli (2), in the order given (its order decides), for the tests of the TLS
// client: ccpeer -s PORT CHAIN KEY ALGS [KEYLOG] answers one request per connection and loops.
// ccpeer -c PORT ALGS is a client that prints the algorithm the server used.
#include <openssl/ssl.h>
#include <openssl/err.h>
#include <brotli/encode.h>
#include <brotli/decode.h>
#include <zlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static FILE *keylog;
static int used_alg;
static void kl(const SSL *s, const char *line) { (void)s; if (keylog) { fprintf(keylog, "%s\n", line); fflush(keylog); } }
static int z_comp(SSL *s, CBB *out, const uint8_t *in, size_t n) {
  (void)s; uLongf len = compressBound(n); uint8_t *buf;
  if (!CBB_reserve(out, &buf, len) || compress2(buf, &len, in, n, 9) != Z_OK) return 0;
  return CBB_did_write(out, len);
}
static int b_comp(SSL *s, CBB *out, const uint8_t *in, size_t n) {
  (void)s; size_t len = BrotliEncoderMaxCompressedSize(n); uint8_t *buf;
  if (!CBB_reserve(out, &buf, len) || !BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, n, in, &len, buf)) return 0;
  return CBB_did_write(out, len);
}
static int z_dec(SSL *s, CRYPTO_BUFFER **out, size_t ulen, const uint8_t *in, size_t n) {
  (void)s; uint8_t *buf = malloc(ulen); uLongf len = ulen;
  int ok = uncompress(buf, &len, in, n) == Z_OK && len == ulen;
  if (ok) *out = CRYPTO_BUFFER_new(buf, ulen, NULL);
  free(buf); used_alg = 1; return ok;
}
static int b_dec(SSL *s, CRYPTO_BUFFER **out, size_t ulen, const uint8_t *in, size_t n) {
  (void)s; uint8_t *buf = malloc(ulen); size_t len = ulen;
  int ok = BrotliDecoderDecompress(n, in, &len, buf) == BROTLI_DECODER_RESULT_SUCCESS && len == ulen;
  if (ok) *out = CRYPTO_BUFFER_new(buf, ulen, NULL);
  free(buf); used_alg = 2; return ok;
}
static void add_algs(SSL_CTX *ctx, const char *algs, int server) {
  char tmp[64]; snprintf(tmp, sizeof tmp, "%s", algs);
  for (char *t = strtok(tmp, ","); t; t = strtok(NULL, ","))
    if (!strcmp(t, "zlib")) SSL_CTX_add_cert_compression_alg(ctx, 1, server ? z_comp : NULL, server ? NULL : z_dec);
    else if (!strcmp(t, "brotli")) SSL_CTX_add_cert_compression_alg(ctx, 2, server ? b_comp : NULL, server ? NULL : b_dec);
}
int main(int argc, char **argv) {
  if (argc < 4) return 2;
  struct sockaddr_in sa = { .sin_family = AF_INET, .sin_port = htons(atoi(argv[2])) };
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (!strcmp(argv[1], "-s")) {
    if (argc < 6) return 2;
    if (argc > 6) keylog = fopen(argv[6], "a");
    SSL_CTX_set_keylog_callback(ctx, kl);
    if (!SSL_CTX_use_certificate_chain_file(ctx, argv[3]) || !SSL_CTX_use_PrivateKey_file(ctx, argv[4], SSL_FILETYPE_PEM)) { ERR_print_errors_fp(stderr); return 1; }
    add_algs(ctx, argv[5], 1);
    int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(l, (struct sockaddr *)&sa, sizeof sa) || listen(l, 16)) { perror("bind"); return 1; }
    printf("listening\n"); fflush(stdout);
    for (;;) {
      int c = accept(l, NULL, NULL); if (c < 0) continue;
      SSL *s = SSL_new(ctx); SSL_set_fd(s, c);
      if (SSL_accept(s) == 1) {
        char req[4096]; int n = SSL_read(s, req, sizeof req);
        if (n > 0) { const char *r = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n"; SSL_write(s, r, strlen(r)); }
        SSL_shutdown(s);
      } else ERR_print_errors_fp(stderr);
      SSL_free(s); close(c);
    }
  }
  add_algs(ctx, argv[3], 0);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, (struct sockaddr *)&sa, sizeof sa)) { perror("connect"); return 1; }
  SSL *s = SSL_new(ctx); SSL_set_fd(s, c); SSL_set_tlsext_host_name(s, "peer.test");
  if (SSL_connect(s) != 1) { ERR_print_errors_fp(stderr); return 1; }
  SSL_write(s, "GET / HTTP/1.1\r\nHost: peer.test\r\n\r\n", 35);
  char buf[256]; int n = SSL_read(s, buf, sizeof buf - 1);
  printf("%s, certificate compression: %s, reply %d bytes\n", SSL_get_version(s), used_alg == 1 ? "zlib" : used_alg == 2 ? "brotli" : "none", n);
  return 0;
}
