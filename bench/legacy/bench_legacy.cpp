// UniformDH key generations and exchanges per second beside a bare BN_mod_exp_mont_consttime
// of the same size; then bulk throughput of zarn2, zarn3 and drovik (client and bridge as
// separate processes) beside the pass-through transport over the same two hops.
// --benchmark_* flags go to the micro benchmarks; --no-e2e skips the throughput runs.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include "base/thread.hpp"
#include "bench/common/sink.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/common/uniformdh/uniformdh.hpp"

namespace {

namespace uniformdh = zarn4::common::uniformdh;
using namespace std::chrono_literals;
using namespace testbed::kelvo;
using platform::net::ConnPtr;

// ---- micro ---------------------------------------------------------------------------

void BM_UniformDhGenerateKey(benchmark::State& st) {
  for (auto _ : st) {
    // The random source is called inside the loop, so drawing the private key is part of the
    // measured cost.
    auto k = uniformdh::GenerateKey(zarn4::common::csrand::bytes);
    benchmark::DoNotOptimize(k);
  }
  st.counters["per_s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UniformDhGenerateKey);

void BM_UniformDhHandshake(benchmark::State& st) {
  // Both keys are made before the loop, so only the exchange is timed.
  auto a = *uniformdh::GenerateKey(zarn4::common::csrand::bytes);
  auto b = *uniformdh::GenerateKey(zarn4::common::csrand::bytes);
  uniformdh::PublicKey pb;
  (void)pb.SetBytes(b.wire());
  for (auto _ : st) {
    auto s = uniformdh::Handshake(a, pb);
    benchmark::DoNotOptimize(s);
  }
  st.counters["per_s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UniformDhHandshake);

// The floor: one constant-time exponentiation modulo the same prime with a 1536-bit exponent.
void BM_BareModExpConsttime(benchmark::State& st) {
  // Given nullptr, this allocates a new BIGNUM that the caller owns, hence the BN_free at the end.
  BIGNUM* p = BN_get_rfc3526_prime_1536(nullptr);
  BIGNUM* g = BN_new();
  BN_set_word(g, 2);
  BIGNUM* x = BN_new();
  // With BN_RAND_TOP_ANY the top bits may be zero, so the exponent has at most 1536 bits.
  BN_rand(x, 1536, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_set_flags(x, BN_FLG_CONSTTIME);
  BIGNUM* r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  // The Montgomery values for p are computed once here; passing no context would make every
  // exponentiation build its own and inflate the floor.
  BN_MONT_CTX_set(mont, p, ctx);
  for (auto _ : st) {
    BN_mod_exp_mont_consttime(r, g, x, p, ctx, mont);
    // The result lands in heap memory behind r, so the compiler is told that memory may be read.
    benchmark::ClobberMemory();
  }
  st.counters["per_s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
  BN_free(r);
  BN_free(x);
  BN_free(g);
  BN_free(p);
}
BENCHMARK(BM_BareModExpConsttime);

// ---- end to end ----------------------------------------------------------------------

constexpr std::size_t kBytes = std::size_t{512} << 20;  // per run
constexpr int kRuns = 2;
const char* kPassword = "AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";
std::string bin(const std::string& n) { return std::string(PROJECT_BINARY_DIR) + "/bin/" + n; }

using bench::Sink;

// kBytes is a multiple of the sink's 256 KiB chunk, as bench::pump requires: 2048 writes per run.
double pump(const ConnPtr& c, Sink& sink, std::size_t extra) {
  return bench::pump(c, sink, kBytes, extra);
}

// A running client and bridge with what socks5Connect needs to go through them. The route owns the
// processes, so it has to outlive its measurements. Neither builder sets extra, so the sink must
// count exactly kBytes.
struct Route {
  std::string name;
  std::vector<std::unique_ptr<Child>> procs;
  std::string socks, target, args;
  std::size_t extra = 0;  // bytes the route itself adds at the sink
};

// Client and bridge of a host method, the bridge forwarding to the sink as its OR port.
base::Result<Route> hostRoute(const std::string& program, const std::string& method,
                              const std::string& state, Sink& sink) {
  Route r;
  r.name = method;
  auto server = TRY(Child::start({bin(program), {}, serverEnv(method, method + "-127.0.0.1:0", state + "/s-" + method, sink.addr())}));
  // The bridge listens on port 0, so its real address is known only from this line. It is the
  // second argument here, while the client's CMETHOD line carries the SOCKS address as the third.
  auto sm = TRY(server->waitFor("SMETHOD " + method));
  r.target = sm.args.at(1);
  auto client = TRY(Child::start({bin(program), {}, clientEnv(method, state + "/c-" + method)}));
  auto cm = TRY(client->waitFor("CMETHOD " + method));
  r.socks = cm.args.at(2);
  r.procs.push_back(std::move(server));
  r.procs.push_back(std::move(client));
  return r;
}

// Here the bridge is a separate program set up by flags, and it reports its address as the first
// argument of LISTEN. Both ends need the same password: the bridge gets it as a flag, the client
// with each SOCKS request.
base::Result<Route> drovikRoute(const std::string& state, Sink& sink) {
  Route r;
  r.name = "drovik";
  auto bridge = TRY(Child::start({bin("drovik-bridge"),
                                  {"--listen", "127.0.0.1:0", "--forward", sink.text(), "--password", kPassword},
                                  {}}));
  auto ln = TRY(bridge->waitFor("LISTEN"));
  r.target = ln.args.at(0);
  auto client = TRY(Child::start({bin("zarn4proxy"), {}, clientEnv("drovik", state + "/c-drovik")}));
  auto cm = TRY(client->waitFor("CMETHOD drovik"));
  r.socks = cm.args.at(2);
  r.args = std::string("password=") + kPassword;
  r.procs.push_back(std::move(bridge));
  r.procs.push_back(std::move(client));
  return r;
}

// Every run opens a new connection through the same two processes. A failed transfer counts as 0
// and cannot win the maximum, but a failed SOCKS connect gives 0 for the whole route, even after a
// good run.
double best(Route& r, Sink& sink) {
  double b = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto s = socks5Connect(r.socks, r.target, r.args);
    if (!s || s->reply != 0) {
      std::fprintf(stderr, "%s: SOCKS connect failed\n", r.name.c_str());
      return 0;
    }
    b = std::max(b, pump(s->conn, sink, r.extra));
  }
  return b;
}

int runEndToEnd() {
  // Declared before the routes so that it outlives them: every bridge forwards to its address.
  Sink sink;
  std::string state = "/tmp/legacy-bench-XXXXXX";
  // mkdtemp replaces the X characters inside the string's own buffer, so state then holds the real
  // path.
  if (!mkdtemp(state.data())) return 1;
  int status = 0;
  {
    // The inner block destroys the routes, and their process handles, before the state directory
    // is removed.
    std::vector<base::Result<Route>> routes;
    // Pass-through has to come first, because its rate becomes the base for the routes after it:
    // 400 MB/s against 800 prints 0.50. If it fails, base stays 0 and the ratios print as 0.00.
    routes.push_back(hostRoute("zarn4proxy-passthrough", "passthrough", state, sink));
    routes.push_back(hostRoute("zarn4proxy", "zarn2", state, sink));
    routes.push_back(hostRoute("zarn4proxy", "zarn3", state, sink));
    routes.push_back(drovikRoute(state, sink));
    double base = 0;
    for (auto& r : routes) {
      // A route that did not start sets the exit status, but the others are still measured.
      if (!r) {
        std::fprintf(stderr, "route failed: %s\n", r.error().text().c_str());
        status = 1;
        continue;
      }
      double mbs = best(*r, sink);
      if (r->name == "passthrough") base = mbs;
      if (mbs == 0) status = 1;
      std::printf("legacy: %-12s %7.0f MB/s  ratio to pass-through %.2f\n", r->name.c_str(), mbs,
                  base > 0 ? mbs / base : 0.0);
      for (auto& p : r->procs) (void)p->signal(SIGTERM);
    }
    std::printf("        best of %d runs of %zu MiB, one connection, client and bridge processes, loopback\n",
                kRuns, kBytes >> 20);
  }
  std::filesystem::remove_all(state);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool e2e = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-e2e") == 0) {
      e2e = false;
      // Shifts the later arguments down over the flag before the benchmark library parses them:
      // {prog, --no-e2e, --x} becomes {prog, --x} with argc 2.
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The throughput runs start only after the micro benchmarks have ended, so the two do not
  // compete for the CPU.
  return e2e ? runEndToEnd() : 0;
}
