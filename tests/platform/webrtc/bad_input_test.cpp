// Garbage from outside the connection: datagrams on the ICE sockets from a stranger, from
// its own address and from the peer's. None of it may crash; the connection carries on or
// ends with an error, and only that connection.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <regex>

#include "platform/webrtc/dtls.hpp"
#include "tests/platform/webrtc/harness.hpp"

namespace {
using namespace webrtc_test;

// Initialised before main runs, and so before a test can start a thread; threads started later
// inherit the namespace. A failure is only recorded here, and the tests that use sockets assert
// it.
const bool kIsolated = enterPrivateNetwork(false);

std::vector<int> candidatePorts(const std::string& sdp) {
  std::vector<int> out;
  std::regex re("a=candidate:\\S+ 1 (?:udp|UDP) \\d+ 127\\.0\\.0\\.1 (\\d+) typ host");
  for (std::sregex_iterator it(sdp.begin(), sdp.end(), re), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

// Datagrams that look like each protocol that shares the port, and like none.
std::vector<base::Bytes> junk(std::mt19937& rng) {
  std::vector<base::Bytes> out;
  auto random = [&](std::size_t n) {
    base::Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  for (std::size_t n : {0, 1, 2, 13, 20, 100, 1200, 1500}) out.push_back(random(n));
  for (int i = 0; i < 8; ++i) {
    // The size is 20 to 80 bytes in steps of four, so the body length of 0 to 60 fits in one byte
    // and agrees with the datagram. With the cookie also right, the noise can get past header
    // checks and reach attribute parsing.
    auto stun = random(20 + 4 * (rng() % 16));
    stun[0] = 0x00;
    stun[1] = i % 2 ? 0x01 : 0x11;  // binding request / indication
    stun[2] = 0x00;
    stun[3] = static_cast<std::uint8_t>(stun.size() - 20);
    base::putU32be(stun.data() + 4, 0x2112A442);
    out.push_back(stun);
  }
  for (std::uint8_t type : {20, 21, 22, 23}) {
    for (std::uint8_t epoch : {0, 1}) {
      // A 13-byte DTLS record header with a matching length of 64. Bytes 5 to 10, the rest of the
      // sequence number, stay random.
      auto rec = random(13 + 64);
      rec[0] = type;
      rec[1] = 0xfe;
      rec[2] = 0xfd;
      rec[3] = 0;
      rec[4] = epoch;
      rec[11] = 0;
      rec[12] = 64;
      out.push_back(rec);
      auto truncated = rec;
      // Still claims 64 bytes of body but carries only 7.
      truncated.resize(20);
      out.push_back(truncated);
    }
  }
  return out;
}

bool looksLikeDtls(const base::Bytes& d) { return !d.empty() && d[0] >= 20 && d[0] <= 63; }

// A UDP datagram with a source of our choosing, as an on-path stranger can send: with the
// peer's own address it passes the ICE layer's check of where a packet came from.
class Spoofer {
 public:
  Spoofer() : fd_(socket(AF_INET, SOCK_RAW, IPPROTO_RAW)) {}
  ~Spoofer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(int fromPort, int toPort, const base::Bytes& payload) {
    base::Bytes p(28 + payload.size());
    p[0] = 0x45;
    base::putU16be(p.data() + 2, static_cast<std::uint16_t>(p.size()));
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    base::putU32be(p.data() + 12, INADDR_LOOPBACK);
    base::putU32be(p.data() + 16, INADDR_LOOPBACK);
    base::putU16be(p.data() + 20, static_cast<std::uint16_t>(fromPort));
    base::putU16be(p.data() + 22, static_cast<std::uint16_t>(toPort));
    base::putU16be(p.data() + 24, static_cast<std::uint16_t>(8 + payload.size()));
    std::copy(payload.begin(), payload.end(), p.begin() + 28);  // UDP checksum 0: none
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(p.size());
  }

 private:
  int fd_;
};

TEST(BadInput, StrangersDatagramsOnTheIceSocketsAreIgnored) {
  ASSERT_TRUE(kIsolated);
  using platform::webrtc::detail::DtlsTransport;
  auto offerer = PeerConnection::create(loopbackConfig()).value();
  auto answerer = PeerConnection::create(loopbackConfig()).value();
  Endpoint near, far;
  base::Event farChannel;
  answerer->onDataChannel([&](std::shared_ptr<DataChannel> ch) {
    far.attach(ch);
    farChannel.set();
  });
  near.attach(offerer->createDataChannel("t").value());
  ASSERT_TRUE(offerer->setLocalDescription(offerer->createOffer().value()));
  ASSERT_TRUE(offerer->waitGatheringComplete(base::deadlineIn(10s)));
  auto offer = *offerer->localDescription();
  ASSERT_TRUE(answerer->setRemoteDescription(offer));
  ASSERT_TRUE(answerer->setLocalDescription(answerer->createAnswer().value()));
  ASSERT_TRUE(answerer->waitGatheringComplete(base::deadlineIn(10s)));
  auto answer = *answerer->localDescription();
  auto ports = candidatePorts(offer.sdp);
  for (int p : candidatePorts(answer.sdp)) ports.push_back(p);
  ASSERT_EQ(ports.size(), 2u) << offer.sdp;

  int s = socket(AF_INET, SOCK_DGRAM, 0);
  std::mt19937 rng(7);
  // From a socket of its own: returns how many datagrams looked like DTLS.
  auto spray = [&] {
    std::size_t dtls = 0;
    for (int port : ports) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (auto& d : junk(rng)) {
        dtls += looksLikeDtls(d);
        sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
    return dtls;
  };
  // One message each way; the far side's datagrams queue behind the junk, so once this
  // returns the junk has been handled.
  auto exchange = [&](int round) {
    ASSERT_TRUE(near.dc->send(pattern(3000, 'a')));
    auto m = far.next();
    ASSERT_TRUE(m) << round;
    EXPECT_EQ(m->data, pattern(3000, 'a'));
    ASSERT_TRUE(far.dc->send(pattern(5, 'b')));
    m = near.next();
    ASSERT_TRUE(m) << round;
    EXPECT_EQ(m->data, pattern(5, 'b'));
  };
  spray();  // before the answer is applied: during ICE and DTLS
  ASSERT_TRUE(offerer->setRemoteDescription(answer));
  spray();
  ASSERT_TRUE(near.opened.waitFor(15s));
  ASSERT_TRUE(farChannel.waitFor(15s));
  for (int round = 0; round < 3; ++round) {
    auto before = DtlsTransport::datagramsIn();
    std::size_t sent = spray();
    exchange(round);
    // Only the exchange's own few datagrams reached DTLS.
    EXPECT_LT(DtlsTransport::datagramsIn() - before, sent / 2) << round;
  }

  // With the peer's address the junk gets past ICE into DTLS, which drops every datagram
  // of it: the connection carries on.
  Spoofer spoof;
  if (!spoof.ok()) {
    std::printf("no raw socket (%s): the junk from the peer's own address is not tried\n",
                std::strerror(errno));
  } else {
    for (int round = 0; round < 3; ++round) {
      auto before = DtlsTransport::datagramsIn();
      std::size_t sent = 0;
      for (int rep = 0; rep < 5; ++rep) {
        for (auto& d : junk(rng)) {
          if (!looksLikeDtls(d)) continue;
          ASSERT_TRUE(spoof.send(ports[0], ports[1], d));
          ASSERT_TRUE(spoof.send(ports[1], ports[0], d));
          sent += 2;
        }
      }
      exchange(round);
      EXPECT_GE(DtlsTransport::datagramsIn() - before, sent) << round;
    }
  }
  EXPECT_FALSE(near.closed.isSet());
  EXPECT_FALSE(far.closed.isSet());
  EXPECT_EQ(offerer->state(), PeerConnection::State::connected);
  EXPECT_EQ(answerer->state(), PeerConnection::State::connected);
  ::close(s);
  offerer->close();
  answerer->close();
}

TEST(BadInput, RemoteDescriptionsThatDoNotParseAreRefused) {
  ASSERT_TRUE(kIsolated);
  auto pc = PeerConnection::create(loopbackConfig()).value();
  for (const char* text : {"", "v=0\r\n", "garbage\r\n\r\n", "v=0\r\nm=application\r\n"}) {
    auto st = pc->setRemoteDescription({SdpType::offer, text});
    EXPECT_FALSE(st) << text;
  }
  // An answer with nothing offered first.
  auto other = PeerConnection::create(loopbackConfig()).value();
  ASSERT_TRUE(other->createDataChannel("t"));
  auto offer = other->createOffer().value();
  // The offer text itself parses; it is refused because pc has made no offer that an answer could
  // belong to. The next call fails for the mirror reason, since no remote offer has been accepted.
  EXPECT_FALSE(pc->setRemoteDescription({SdpType::answer, offer.sdp}));
  EXPECT_FALSE(pc->createAnswer());
  // The connection is still usable for a proper offer.
  ASSERT_TRUE(other->waitGatheringComplete(base::deadlineIn(10s)));
  // Shows that the refused descriptions left no half-applied state behind.
  EXPECT_TRUE(pc->setRemoteDescription(*other->localDescription()));
  EXPECT_TRUE(pc->createAnswer());
}

TEST(BadInput, ConfigurationsThatCannotBeUsed) {
  // Covers a missing or foreign scheme, an empty host, ports outside 1 to 65535, an unclosed IPv6
  // bracket, TURN without credentials, and a query on a stun URL.
  const char* urls[] = {"stun", "http://x", "stun:", "stun:127.0.0.1:0", "stun:127.0.0.1:99999",
                        "stun:[::1", "turn:127.0.0.1:3478", "stun:127.0.0.1?transport=udp"};
  for (const char* u : urls) {
    Configuration c;
    c.iceServers = {{{u}, "", ""}};
    EXPECT_FALSE(PeerConnection::create(c)) << u;
  }
  Configuration bad;
  bad.localAddresses = {"not-an-address"};
  EXPECT_FALSE(PeerConnection::create(bad));
  // The test starts no server on this port, so create has to succeed on the form of the
  // configuration alone.
  Configuration ok;
  ok.iceServers = {{{"stun:127.0.0.1:3478"}, "", ""},
                   {{"turn:127.0.0.1:3478?transport=tcp"}, "u", "p"}};
  EXPECT_TRUE(PeerConnection::create(ok));
}
}  // namespace
