// webrtc-bench: data-channel throughput, message rate and time to an open channel, with our
// stack as the offerer and the answering peer started from the command after "--"
// (webrtc-peer, or tests/e2e/webrtc/peers/peer.js); or, with -idle N, the resident memory
// of N idle open connections between two of ours in this process. Prints one line of
// key=value pairs for bench/scripts/webrtc.sh.
//   webrtc-bench [-mib N] [-msgs N] [-name NAME] -- PROGRAM ARGS...
//   webrtc-bench -idle N

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sync.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/webrtc/peer_connection.hpp"
#include "testbed/kelvo/kelvo.hpp"

namespace {
using namespace platform::webrtc;
using namespace std::chrono_literals;
using testbed::kelvo::Child;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "webrtc-bench: %s\n", why.c_str());
  std::exit(1);
}

double seconds(base::Clock::time_point t0) {
  return std::chrono::duration<double>(base::Clock::now() - t0).count();
}

// Resident memory of this process. The label "VmRSS:" is 6 characters; strtoull skips the blanks
// after it and stops before the unit. Returns 0 if the line is not found.
std::size_t rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

Configuration config() {
  Configuration c;
  c.localAddresses = {"127.0.0.1"};
  return c;
}

// One end of a data channel, with its callbacks turned into blocking calls. The callbacks capture
// `this`, so a Side must stay at its address once attached; idle() therefore keeps each one behind
// a unique_ptr, which a growing vector can move without moving the Side.
struct Side {
  std::shared_ptr<DataChannel> dc;
  base::Chan<Message> in{1 << 16};
  base::Event open;
  void attach(std::shared_ptr<DataChannel> ch) {
    dc = std::move(ch);
    dc->setBufferedAmountLowThreshold(2u << 20);
    dc->onOpen([this] { open.set(); });
    dc->onMessage([this](Message m) { in.send(std::move(m)); });
  }
  Message next() {
    std::optional<Message> m;
    if (in.recvFor(m, 120s, {}) != base::RecvStatus::ok) die("no message within 120 s");
    return std::move(*m);
  }
  void send(base::ByteSpan b) {
    // Sending pauses once more than 4 MiB is queued and resumes at the 2 MiB threshold set in
    // attach(). The gap lets many messages go out between waits, and the queue stays near 4 MiB
    // plus one message.
    if (dc->bufferedAmount() > (4u << 20) && !dc->waitBufferedAmountLow(base::deadlineIn(120s))) {
      die("the channel did not drain");
    }
    if (auto st = dc->send(b); !st) die(st.error().text());
  }
};

int idle(int n) {
  // The stack's thread and one-time state come with the first connection; count after it.
  auto warm = PeerConnection::create(config()).value();
  std::size_t before = rssKiB();
  std::vector<std::shared_ptr<PeerConnection>> pcs;
  std::vector<std::unique_ptr<Side>> sides;
  for (int i = 0; i < n; ++i) {
    auto a = PeerConnection::create(config()).value();
    auto b = PeerConnection::create(config()).value();
    auto s = std::make_unique<Side>();
    s->attach(a->createDataChannel("idle").value());
    (void)a->setLocalDescription(a->createOffer().value());
    // The descriptions are handed over once, with no later candidates, so gathering has to finish
    // before localDescription() is read.
    a->waitGatheringComplete(base::deadlineIn(10s));
    (void)b->setRemoteDescription(*a->localDescription());
    (void)b->setLocalDescription(b->createAnswer().value());
    b->waitGatheringComplete(base::deadlineIn(10s));
    (void)a->setRemoteDescription(*b->localDescription());
    if (!s->open.waitFor(20s)) die("an idle connection did not open");
    pcs.push_back(a);
    pcs.push_back(b);
    sides.push_back(std::move(s));
  }
  std::this_thread::sleep_for(2s);  // idle: nothing but heartbeats
  std::size_t after = rssKiB();
  // Each round makes two connections, both in this process, hence 2n: with n = 100, a growth of
  // 20000 KiB is 100 KiB per connection. The warm-up connection is in both readings and cancels
  // out.
  std::printf("idle_connections=%d rss_per_connection_kib=%.0f\n", 2 * n,
              static_cast<double>(after - before) / (2.0 * n));
  // Closed while the Sides still exist, because the channel callbacks point into them.
  for (auto& pc : pcs) pc->close();
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 64, msgs = 200000;
  std::string name = "peer";
  std::vector<std::string> cmd;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      // Everything after "--" goes to the peer untouched, even words that look like our options.
      for (++i; i < argc; ++i) cmd.push_back(argv[i]);
      break;
    }
    // Each option takes a value, so one check covers them all. -idle runs as soon as it is
    // reached, and arguments after it are not read.
    if (i + 1 >= argc) die("missing value for " + a);
    if (a == "-mib") mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "-msgs") msgs = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "-name") name = argv[++i];
    else if (a == "-idle") return idle(std::atoi(argv[++i]));
    else die("unknown option " + a);
  }
  if (cmd.empty()) die("no answering peer given after --");

  Child::Options o;
  o.program = cmd[0];
  o.args.assign(cmd.begin() + 1, cmd.end());
  for (const char* k : {"PATH", "HOME", "NODE_PATH", "IMPL"}) {
    if (const char* v = std::getenv(k)) o.env[k] = v;
  }
  o.env["ROLE"] = "answer";
  auto child = Child::start(o);
  if (!child) die(child.error().text());

  // The clock starts after the child was launched, so open_s covers gathering, the offer and
  // answer exchange, connecting, and whatever startup the peer still has to do.
  auto t0 = base::Clock::now();
  auto pc = PeerConnection::create(config());
  if (!pc) die(pc.error().text());
  Side s;
  s.attach((*pc)->createDataChannel("bench").value());
  (void)(*pc)->setLocalDescription((*pc)->createOffer().value());
  (*pc)->waitGatheringComplete(base::deadlineIn(10s));
  // The exchange is one JSON object per line. dump() without indentation escapes the line breaks
  // of the SDP, so the only raw newline is the one that ends the message.
  nlohmann::json offer = {{"type", "offer"}, {"sdp", (*pc)->localDescription()->sdp}};
  (void)(*child)->writeStdin(offer.dump() + "\n");
  auto line = (*child)->nextLine(30s);
  if (!line) die("no answer: " + (*child)->stderrText());
  auto j = nlohmann::json::parse(line->raw);
  if (auto st = (*pc)->setRemoteDescription({SdpType::answer, j.at("sdp").get<std::string>()});
      !st) {
    die(st.error().text());
  }
  if (!s.open.waitFor(30s)) die("the channel did not open: " + (*child)->stderrText());
  double openSeconds = seconds(t0);
  // These must be consumed here, or the next() after the upload would take a greeting for the
  // peer's count.
  for (int i = 0; i < 3; ++i) s.next();  // the greeting

  // 64 MiB is 67108864 bytes, or 4096 chunks. A whole number of MiB always divides by 16384, so
  // the loop sends exactly `total`.
  const std::size_t total = mib << 20, chunk = 16384;
  base::Bytes buf(chunk);
  platform::crypto::randomBytes(buf);
  // The messages sent here start with a letter: B for bulk, Z for the end, S for a download
  // request. The random fill would leave an arbitrary byte in that place.
  buf[0] = 'B';
  auto t1 = base::Clock::now();
  for (std::size_t off = 0; off < total; off += chunk) s.send(buf);
  s.send(base::asBytes("Z"));
  // Waiting for the peer's count makes the time cover delivery, not just queueing. The space after
  // the number in the check below stops a longer number with the same leading digits from
  // matching.
  auto r = s.next();
  double up = total / seconds(t1) / 1e6;
  if (!base::asText(r.data).starts_with(fmt::format("R{} ", total))) die("bulk count differs");

  s.send(base::asBytes(fmt::format("S{}", total)));
  auto t2 = base::Clock::now();
  std::size_t got = 0;
  for (;;) {
    auto m = s.next();
    // The size is tested too, so a bulk message that happens to begin with 'Z' is still counted as
    // data.
    if (m.data.size() == 1 && m.data[0] == 'Z') break;
    got += m.data.size();
  }
  double down = got / seconds(t2) / 1e6;
  if (got != total) die("bulk back count differs");

  base::Bytes small(64, 'B');
  auto t3 = base::Clock::now();
  for (std::size_t i = 0; i < msgs; ++i) s.send(small);
  s.send(base::asBytes("Z"));
  // The reply only stops the clock: 200000 messages in 2 s would be 100000 per second.
  s.next();
  double rate = msgs / seconds(t3);

  std::printf("pair=%s open_s=%.3f up_mbps=%.1f down_mbps=%.1f msgs_per_s=%.0f\n", name.c_str(),
              openSeconds, up, down, rate);
  (*pc)->close();
  (*child)->closeStdin();
  (void)(*child)->wait(10s);
  return 0;
}
