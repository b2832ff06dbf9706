// The wendle part of ./x demo: broker, two volunteer proxies and the bridge on loopback inside
// a private network namespace, wendle-client run as the daemon runs it, bytes through both
// ways, the proxy in use killed mid-transfer, and the digests still equal.

#include <csignal>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/flags.hpp"
#include "base/thread.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/wendle/world.hpp"

using namespace testbed;
using namespace std::chrono_literals;

namespace {

// Runs one transfer through the whole testbed and judges it by digests. After entering a private
// network, main starts a World with two proxies and a client, and connects through the client's
// SOCKS port. One thread then sends while another reads the echo, and a proxy is killed in
// between. The exit code is 0 only if the digests of sent and received bytes match.
void say(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string hex8(const platform::crypto::Digest32& d) {
  std::string s;
  // Eight bytes give 16 hex digits, for display only; the verdict compares the full digests.
  for (int i = 0; i < 8; ++i) s += fmt::format("{:02x}", d[i]);
  return s;
}

int fail(const std::string& what) {
  say("wendle demo FAILED: " + what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("wendle-demo");
  auto* binDir = fs.String("bin", "build/bin", "directory of the programs");
  auto* mib = fs.Int("mib", 16, "MiB to send each way");
  if (fs.parse(std::vector<std::string>(argv + 1, argv + argc)) != base::FlagSet::Outcome::ok) {
    return 2;
  }
  // Comes before anything is started, so that the child programs inherit the new namespace.
  if (auto st = wendle::enterPrivateNetwork(); !st) return fail(st.error().text());
  char tmpl[] = "/tmp/wendle-demo-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // The body is a lambda so that its World is destroyed, and the programs it holds stopped, before
  // the directory they use is removed.
  int rc = [&]() -> int {
    wendle::World world(*binDir, dir);
    say("wendle: starting the bridge, the broker and two volunteer proxies");
    if (auto st = world.start(2); !st) return fail(st.error().text());
    auto client = world.startClient({"-url", world.brokerURL() + "/", "-max", "2"});
    if (!client) return fail(client.error().text());
    auto cm = (*client)->waitFor("CMETHOD wendle", 20s);
    if (!cm) return fail(cm.error().text());
    for (const auto& l : (*client)->lines()) say("  wendle-client | " + l.raw);
    // The words after CMETHOD are the transport name, the protocol and the listen address, so
    // args[2] is the address. A SOCKS5 reply of 0 means success.
    auto s = kelvo::socks5Connect(cm->args[2], "0.0.0.3:1", "", 30s);
    if (!s || s->reply != 0) return fail("SOCKS connect");
    // Shifting by 20 turns MiB into bytes: 16 becomes 16777216.
    std::size_t n = static_cast<std::size_t>(*mib) << 20;
    say(fmt::format("wendle: {} MiB each way through a volunteer proxy", *mib));
    auto t0 = base::Clock::now();
    base::Result<platform::crypto::Digest32> got = base::fail("not read");
    // The far end echoes, so reading has to go on while the writer sends; otherwise the echoed
    // bytes would fill the buffers on the way and the transfer would stall.
    auto reader = base::spawn([&] { got = kelvo::recvStream(*s->conn, n); });
    if (!reader) return fail(reader.error().text());
    base::Result<platform::crypto::Digest32> sent = base::fail("not sent");
    auto writer = base::spawn([&] { sent = kelvo::sendStream(*s->conn, 11, n); });
    if (!writer) return fail(writer.error().text());
    // Once bytes flow, the proxy that carries them goes away; the next one takes over.
    base::Event().waitFor(2s);
    say("wendle: killing one volunteer proxy mid-transfer");
    world.killProxy(0);
    // Both results are written by the threads, so they may be read only after the joins.
    writer->join();
    reader->join();
    if (!sent || !got) return fail(!sent ? sent.error().text() : got.error().text());
    double secs = std::chrono::duration<double>(base::Clock::now() - t0).count();
    say(fmt::format("wendle: sent {} received {} ({}) in {:.1f} s", hex8(*sent), hex8(*got),
                    *sent == *got ? "equal" : "DIFFERENT", secs));
    (void)s->conn->close();
    (void)(*client)->signal(SIGTERM);
    auto ex = (*client)->wait(20s);
    say("wendle: client stopped: " + (ex ? ex->toString() : ex.error().text()));
    return *sent == *got ? 0 : 1;
  }();
  std::filesystem::remove_all(dir);
  return rc;
}
