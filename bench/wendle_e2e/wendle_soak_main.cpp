// wendle-soak: wendle-client under a long churn, in a private network namespace. A few workers
// open SOCKS connections one after another and move bulk bytes both ways through our volunteer
// proxies, while one proxy is killed and replaced at a fixed period. Resident memory is sampled
// throughout; the figure that matters is the end against the first minute (growth there is a
// leak or the allocator holding on), and the idle figure once the workers stop.
// With -probe, the idle client is also asked, through gdb, for the allocator's own account
// (bytes in use against bytes held) and to give back what it holds: a leak stays in use, the
// allocator's retention goes.
// -client-env NAME=VALUE runs the client with one more variable (GLIBC_TUNABLES, say), to
// compare allocator settings without a rebuild. Prints key=value lines.

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "base/flags.hpp"
#include "base/thread.hpp"
#include "bench/wendle_e2e/fatal.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/wendle/world.hpp"

namespace kelvo = testbed::kelvo;
namespace tw = testbed::wendle;
using namespace std::chrono_literals;
using bench::must;

int main(int argc, char** argv) {
  base::FlagSet fs("wendle-soak");
  auto* binDir = fs.String("bin", "build/bin", "directory of the programs");
  auto* minutes = fs.Int("minutes", 10, "length of the churn");
  auto* streams = fs.Int("streams", 4, "connections open at once");
  auto* kib = fs.Int("kib", 2048, "KiB each way per connection");
  auto* killEvery = fs.Int("kill-every", 20, "seconds between proxy kills");
  auto* pace = fs.Int("pace", 4, "seconds from one connection's start to the next on a worker");
  auto* probe = fs.Bool("probe", false, "ask the idle client's allocator through gdb");
  auto* env = fs.String("client-env", "", "NAME=VALUE for the client's environment");
  if (fs.parse(std::vector<std::string>(argv + 1, argv + argc)) != base::FlagSet::Outcome::ok) {
    return 2;
  }
  must(tw::enterPrivateNetwork(), "network namespace");
  char tmpl[] = "/tmp/wendle-soak-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  {
    tw::World w(*binDir, dir);
    must(w.start(3), "world");
    kelvo::Env extra;
    if (auto eq = env->find('='); eq != std::string::npos) extra[env->substr(0, eq)] = env->substr(eq + 1);
    auto client = must(w.startClient({"-url", w.brokerURL() + "/", "-max", "2"}, extra), "client");
    auto cm = must(client->waitFor("CMETHOD wendle", 20s), "CMETHOD");
    const pid_t pid = client->pid();
    base::Event().waitFor(1s);
    const long baseKiB = kelvo::residentKiB(pid);
    const std::size_t threads0 = kelvo::threadCount(pid), fds0 = kelvo::openFds(pid);

    base::Event stop;
    std::atomic<int> sessions{0}, failures{0};
    std::vector<base::Thread> workers;
    for (int i = 0; i < *streams; ++i) {
      workers.push_back(must(base::spawn([&, i] {
        for (std::uint64_t k = 0; !stop.isSet(); ++k) {
          auto next = base::Clock::now() + std::chrono::seconds(*pace);
          bool ok = tw::echoSession(cm.args[2], static_cast<std::size_t>(*kib) << 10, k * 64 + i);
          ++(ok ? sessions : failures);
          stop.waitUntil(next);
        }
      }), "worker"));
    }
    const auto t0 = base::Clock::now();
    const auto end = t0 + std::chrono::minutes(*minutes);
    auto nextKill = t0 + std::chrono::seconds(*killEvery);
    long firstMinuteKiB = 0, peakKiB = 0;
    while (base::Clock::now() < end) {
      base::Event().waitFor(1s);
      long rss = kelvo::residentKiB(pid);
      peakKiB = std::max(peakKiB, rss);
      if (firstMinuteKiB == 0 && base::Clock::now() - t0 >= 60s) firstMinuteKiB = rss;
      if (base::Clock::now() >= nextKill) {
        w.killProxy(0);
        must(w.addProxy(), "replacement proxy");
        nextKill += std::chrono::seconds(*killEvery);
      }
    }
    const long endKiB = kelvo::residentKiB(pid);
    stop.set();
    for (auto& t : workers) t.join();
    // Idle: every connection closed, the sessions given time to end and the client to give
    // back what they freed (ten seconds after the last).
    kelvo::eventually([&] { return kelvo::threadCount(pid) <= threads0 + 2; }, 60s);
    base::Event().waitFor(15s);
    const long idleKiB = kelvo::residentKiB(pid);
    if (firstMinuteKiB == 0) firstMinuteKiB = endKiB;
    std::printf("soak minutes=%ld streams=%ld sessions=%d failures=%d base_rss_kib=%ld "
                "rss_1min_kib=%ld rss_end_kib=%ld peak_rss_kib=%ld idle_rss_kib=%ld "
                "ratio_end_1min=%.3f threads=%zu->%zu fds=%zu->%zu\n",
                *minutes, *streams, sessions.load(), failures.load(), baseKiB, firstMinuteKiB,
                endKiB, peakKiB, idleKiB, static_cast<double>(endKiB) / static_cast<double>(firstMinuteKiB),
                threads0, kelvo::threadCount(pid), fds0, kelvo::openFds(pid));
    std::fflush(stdout);
    if (*probe) {
      auto h = kelvo::heapStats(*client);
      if (h && kelvo::trimHeap(*client)) {
        std::printf("probe idle_rss_kib=%ld arenas=%d held_kib=%ld in_use_kib=%ld rss_after_trim_kib=%ld\n",
                    idleKiB, h->arenas, h->heldKiB, h->inUseKiB, kelvo::residentKiB(pid));
      } else {
        std::printf("probe unavailable: %s\n", h ? "trim failed" : h.error().text().c_str());
      }
    }
    (void)client->signal(SIGTERM);
    (void)client->wait(20s);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
