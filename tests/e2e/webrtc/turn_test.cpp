// STUN and TURN servers in the configuration, against coturn: a relayed candidate is
// gathered with the credentials, and two of ours connect through the relay alone when the
// descriptions they exchange carry nothing else.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/webrtc/session.hpp"

namespace {
using namespace webrtc_test;

const bool kIsolated = enterPrivateNetwork(true);

// Binding to port 0 makes the kernel pick a free port, and getsockname then reads the number back
// into a, in network byte order.
int freeUdpPort() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string onlyRelayed(const std::string& sdp) {
  // Removes whole candidate lines with their line ending, so no blank line is left in the SDP. The
  // character classes exclude line breaks, which keeps a match from running into the next line:
  // one with "typ host" goes, while its neighbour with "typ relay" stays.
  return std::regex_replace(sdp, std::regex("a=candidate:[^\r\n]* typ (host|srflx|prflx)[^\r\n]*\r\n"),
                            "");
}

TEST(Turn, RelayedCandidateCarriesTheChannel) {
  ASSERT_TRUE(kIsolated);
  char dir[] = "/tmp/turn-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  int port = freeUdpPort();
  Child::Options o;
  o.program = "/usr/bin/turnserver";
  o.args = {"-n", "--no-cli", "--no-tls", "--no-dtls", "-m", "1", "--listening-ip", "127.0.0.1",
            "--relay-ip", "127.0.0.1", "--listening-port", std::to_string(port),
            "--lt-cred-mech", "--user", "kelvo:secret", "--realm", "test",
            "--allow-loopback-peers", "--log-file", "stdout", "--simple-log",
            "--pidfile", std::string(dir) + "/turn.pid"};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  auto turn = Child::start(o);
  ASSERT_TRUE(turn) << turn.error().text();

  Configuration c = loopbackConfig();
  std::string at = "127.0.0.1:" + std::to_string(port);
  // Each entry holds URLs, user name and password. The STUN entry needs no credentials, while a
  // TURN allocation does.
  c.iceServers = {{{"stun:" + at}, "", ""}, {{"turn:" + at + "?transport=udp"}, "kelvo", "secret"}};
  auto offerer = PeerConnection::create(c).value();
  auto answerer = PeerConnection::create(c).value();
  Endpoint near, far;
  base::Event farChannel;
  // Set before the offer is applied, so the incoming channel is not missed.
  answerer->onDataChannel([&](std::shared_ptr<DataChannel> ch) {
    far.attach(ch);
    farChannel.set();
  });
  near.attach(offerer->createDataChannel("relayed").value());
  ASSERT_TRUE(offerer->setLocalDescription(offerer->createOffer().value()));
  // The server may take a moment to come up; gathering ends when its answers are in.
  ASSERT_TRUE(offerer->waitGatheringComplete(base::deadlineIn(20s)));
  auto offer = *offerer->localDescription();
  ASSERT_NE(offer.sdp.find(" typ relay"), std::string::npos) << offer.sdp << (*turn)->stdoutText();
  // Filtering touches only the text handed to the other side; each side still knows its own host
  // candidates. That is why both the offer and the answer are filtered.
  ASSERT_TRUE(answerer->setRemoteDescription({SdpType::offer, onlyRelayed(offer.sdp)}));
  ASSERT_TRUE(answerer->setLocalDescription(answerer->createAnswer().value()));
  ASSERT_TRUE(answerer->waitGatheringComplete(base::deadlineIn(20s)));
  auto answer = *answerer->localDescription();
  ASSERT_NE(answer.sdp.find(" typ relay"), std::string::npos) << answer.sdp;
  ASSERT_TRUE(offerer->setRemoteDescription({SdpType::answer, onlyRelayed(answer.sdp)}));
  ASSERT_TRUE(near.opened.waitFor(20s)) << (*turn)->stdoutText();
  ASSERT_TRUE(farChannel.waitFor(20s));
  ASSERT_TRUE(near.dc->send(pattern(20000, 'r')));
  auto m = far.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, pattern(20000, 'r'));
  // Closed by hand, while the endpoints and the event used by the callbacks are still alive.
  offerer->close();
  answerer->close();
  std::filesystem::remove_all(dir);
}
}  // namespace
