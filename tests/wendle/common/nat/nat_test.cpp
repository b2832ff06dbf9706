/*
 * Checks isRestrictedMapping, which asks a STUN server for the client's mapped address, asks again
 * at the alternate address that server names, and reports whether the two mappings differ. Real
 * coturn processes cover the normal outcomes, with a relay in between to make the mappings differ;
 * a scripted server covers malformed, foreign and absent answers. The result has two layers: r
 * tells whether the check could be completed, *r holds its verdict. Failures are also looked for
 * in the captured process log.
 */
#include "wendle/common/nat/nat.hpp"

#include <unistd.h>

#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "platform/net/udp.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::common::nat {
namespace {

namespace net = platform::net;
namespace stun = platform::stun;
using namespace std::chrono_literals;

// Lines of the process log, kept for the test to look at.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the destructor has to put the default output back
  // before the members go. The lock lets a test search the text while another thread is still
  // logging.
  LogCapture() {
    wendle::log::setOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { wendle::log::resetOutput(); }
  bool has(std::string_view s) {
    std::lock_guard lk(mu_);
    return text_.find(s) != std::string::npos;
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A true answer holds just for the moment of the bind. Coturn copes with a port lost in between by
// moving on when its child does not answer.
bool udpFree(const std::string& ip, int port) {
  return net::listenPacket("udp4", ip + ":" + std::to_string(port)).has_value();
}

// coturn on 127.0.0.1 and, for RFC 5780, 127.0.0.2, each on a port and the next one.
class Coturn {
 public:
  // Tries up to 50 port pairs and leaves child_ null if none works, which running() reports. The
  // seed mixes in the process id, so test processes running side by side tend to try different
  // ports.
  explicit Coturn(bool twoAddresses) {
    std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u + (twoAddresses ? 1 : 0));
    for (int attempt = 0; attempt < 50 && !child_; ++attempt) {
      // An even port from 20000 to 59998, so that p and p + 1 form a pair that does not overlap
      // another candidate pair.
      int p = 20000 + static_cast<int>(rng() % 20000) * 2;
      if (!udpFree("127.0.0.1", p) || !udpFree("127.0.0.1", p + 1) ||
          !udpFree("127.0.0.2", p) || !udpFree("127.0.0.2", p + 1)) {
        continue;
      }
      dir_ = "/tmp/wendle-nat-" + std::to_string(::getpid()) + "-" + std::to_string(p);
      std::vector<std::string> args = {"-n", "--stun-only", "--no-auth", "--no-cli", "--no-tls",
                                       "--no-dtls", "--no-tcp", "-m", "1", "--listening-ip",
                                       "127.0.0.1"};
      if (twoAddresses) args.insert(args.end(), {"--listening-ip", "127.0.0.2"});
      args.insert(args.end(), {"--listening-port", std::to_string(p), "--alt-listening-port",
                               std::to_string(p + 1), "--log-file", "stdout", "--simple-log",
                               "--pidfile", dir_ + ".pid"});
      auto c = testbed::kelvo::Child::start({"/usr/bin/turnserver", args, {}});
      if (!c) continue;
      child_ = std::move(*c);
      // Must be set before waitReady, which sends to primary().
      port_ = p;
      if (!waitReady()) child_.reset();
    }
  }
  ~Coturn() {
    child_.reset();  // killed and reaped
    ::unlink((dir_ + ".pid").c_str());
  }
  bool running() const { return child_ != nullptr; }
  std::string primary() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  bool waitReady() {
    auto sock = net::listenPacket("udp4", "127.0.0.1:0").value();
    auto req = stun::Message::bindingRequest(stun::newTransactionId());
    base::Bytes buf(1024);
    // The request is sent again on each round because a datagram that arrives before the server
    // has bound its port is lost. With 100 ms per wait, a silent server is given up after about 10
    // seconds.
    for (int i = 0; i < 100; ++i) {
      (void)sock->writeTo(req.bytes(), {"udp", primary()});
      (void)sock->setReadDeadline(base::deadlineIn(100ms));
      if (sock->readFrom(buf, nullptr)) return true;
    }
    return false;
  }

  std::unique_ptr<testbed::kelvo::Child> child_;
  std::string dir_;
  int port_ = 0;
};

// Forwards datagrams to a target from a socket of its own, so the target sees another
// source port than the client's, and passes the answers back.
class Relay {
 public:
  // front_ faces the client and back_ faces the target. One thread notes the sender of each
  // request before forwarding it through back_; the other returns answers through front_, so the
  // client sees them come from the address it asked. Just the latest sender is remembered, under a
  // mutex shared by both threads, so this serves one client at a time.
  explicit Relay(std::string target) : target_(std::move(target)) {
    front_ = net::listenPacket("udp4", "127.0.0.1:0").value();
    back_ = net::listenPacket("udp4", "127.0.0.1:0").value();
    auto client = std::make_shared<std::optional<net::Addr>>();
    auto mu = std::make_shared<std::mutex>();
    threads_.push_back(base::spawn([this, client, mu] {
      base::Bytes buf(2048);
      for (;;) {
        net::Addr from;
        auto n = front_->readFrom(buf, &from);
        if (!n) return;
        {
          std::lock_guard lk(*mu);
          *client = from;
        }
        (void)back_->writeTo(base::ByteSpan(buf.data(), *n), {"udp", target_});
      }
    }).value());
    threads_.push_back(base::spawn([this, client, mu] {
      base::Bytes buf(2048);
      for (;;) {
        auto n = back_->readFrom(buf, nullptr);
        if (!n) return;
        std::optional<net::Addr> to;
        {
          std::lock_guard lk(*mu);
          to = *client;
        }
        // An answer that arrives before any request has no receiver and is dropped.
        if (to) (void)front_->writeTo(base::ByteSpan(buf.data(), *n), *to);
      }
    }).value());
  }
  // Closing the sockets makes the pending readFrom calls fail, which is how both loops end.
  ~Relay() {
    (void)front_->close();
    (void)back_->close();
  }
  std::string addr() const { return front_->localAddr().text; }

 private:
  std::string target_;
  net::PacketConnPtr front_, back_;
  // Declared last, so destroyed first, while the sockets used by the loops still exist.
  std::vector<base::Thread> threads_;
};

class NatWithCoturn : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  }
};

// On loopback nothing rewrites the source port, so both coturn addresses report the same mapping.
TEST_F(NatWithCoturn, SameMappingIsNotRestricted) {
  Coturn turn(true);
  ASSERT_TRUE(turn.running());
  LogCapture log;
  auto r = isRestrictedMapping(turn.primary());
  ASSERT_TRUE(r) << r.error().text() << "\n" << log.text();
  EXPECT_FALSE(*r);
}

// The relay sits in the path of the first request only. The alternate address comes from coturn
// itself, so the second request goes there directly and shows the client's own port, which differs
// from the relay's.
TEST_F(NatWithCoturn, ChangedSourcePortIsRestricted) {
  Coturn turn(true);
  ASSERT_TRUE(turn.running());
  Relay relay(turn.primary());  // the first request reaches coturn from the relay's port
  LogCapture log;
  auto r = isRestrictedMapping(relay.addr());
  ASSERT_TRUE(r) << r.error().text() << "\n" << log.text();
  EXPECT_TRUE(*r);
}

// With a single listening address coturn has no alternate to name, so the check ends in an error
// instead of a verdict.
TEST_F(NatWithCoturn, OneAddressIsNotSupported) {
  Coturn turn(false);
  ASSERT_TRUE(turn.running());
  LogCapture log;
  auto r = isRestrictedMapping(turn.primary());
  ASSERT_FALSE(r);
  EXPECT_TRUE(log.has("NAT discovery feature not supported by this server")) << log.text();
}

// A STUN server of the test's own whose answers a table of cases shapes.
class FakeServer {
 public:
  using Answer = std::function<std::vector<base::Bytes>(const stun::Message& request)>;
  // The callback runs on the server's thread and returns a list, so one request can be met with no
  // datagram, one or several. Requests that do not decode are skipped without calling it.
  explicit FakeServer(Answer answer) : answer_(std::move(answer)) {
    sock_ = net::listenPacket("udp4", "127.0.0.1:0").value();
    thread_ = base::spawn([this] {
      base::Bytes buf(2048);
      for (;;) {
        net::Addr from;
        auto n = sock_->readFrom(buf, &from);
        if (!n) return;
        auto req = stun::Message::decode(base::ByteSpan(buf.data(), *n));
        if (!req) continue;
        for (const auto& d : answer_(*req)) (void)sock_->writeTo(d, from);
      }
    }).value();
  }
  ~FakeServer() { (void)sock_->close(); }
  std::string addr() const { return sock_->localAddr().text; }

 private:
  Answer answer_;
  net::PacketConnPtr sock_;
  base::Thread thread_;
};

// Builds a binding success message. The attributes are written first because the header needs
// their total length, which leaves out the header itself.
base::Bytes successWith(const stun::TransactionId& id,
                        std::vector<std::pair<std::uint16_t, base::Bytes>> attrs) {
  base::Bytes body, out;
  base::ByteWriter bw(body);
  for (auto& [type, value] : attrs) {
    bw.u16be(type).u16be(static_cast<std::uint16_t>(value.size())).bytes(value);
    // Values are padded to a multiple of 4, but the length field above keeps the unpadded size. A
    // 5-byte value gets 3 zeros; the outer % 4 keeps an 8-byte value from getting 4.
    bw.zeros((4 - value.size() % 4) % 4);
  }
  base::ByteWriter w(out);
  w.u16be(stun::kBindingSuccess).u16be(static_cast<std::uint16_t>(body.size()));
  w.u32be(stun::kMagicCookie).bytes(id).bytes(body);
  return out;
}

// XOR-MAPPED-ADDRESS of 203.0.113.5:40000, and OTHER-ADDRESS naming 127.0.0.1:port.
base::Bytes answerWithOther(const stun::TransactionId& id, std::uint16_t otherPort) {
  // The port is XORed with the upper half of the magic cookie 0x2112A442, so 40000 (0x9C40) is
  // sent as 0xBD52. The address bytes are XORed with the four cookie bytes in turn. OTHER-ADDRESS
  // is sent plain.
  const std::uint16_t xport = 40000 ^ 0x2112;
  return successWith(id, {{stun::kAttrXorMappedAddress,
                           {0, 1, static_cast<std::uint8_t>(xport >> 8),
                            static_cast<std::uint8_t>(xport), 203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xa4,
                            5 ^ 0x42}},
                          {stun::kAttrOtherAddress,
                           {0, 1, static_cast<std::uint8_t>(otherPort >> 8),
                            static_cast<std::uint8_t>(otherPort), 127, 0, 0, 1}}});
}

TEST(NatDiscovery, FailuresAndTheirLogLines) {
  struct Case {
    const char* name;
    FakeServer::Answer answer;
    std::string_view error, logLine;
  } cases[] = {
      {"answers that are not STUN end the listener",
       [](const stun::Message&) { return std::vector<base::Bytes>{base::toBytes("hello")}; },
       "error reading from messageChan", "Error receiving response from server: error reading from messageChan"},
      {"no XOR-MAPPED-ADDRESS",
       [](const stun::Message& r) { return std::vector<base::Bytes>{successWith(r.transactionId(), {})}; },
       "stun: attribute 0x0020 not found",
       "Error retrieving XOR-MAPPED-ADDRESS resonse: stun: attribute 0x0020 not found"},
      {"an IPv6 alternate address",
       [](const stun::Message& r) {
         // The mapped address is well formed, so the check gets past it and fails at the
         // alternate: family 2 with port 1 and address ::1, where an IPv4 address is needed.
         return std::vector<base::Bytes>{successWith(
             r.transactionId(),
             {{stun::kAttrXorMappedAddress, {0, 1, 0, 0, 0, 0, 0, 0}},
              {stun::kAttrOtherAddress, {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}})};
       },
       "address [::1]:1: no suitable address found", "Failed to resolve address [::1]:1\t"},
  };
  for (const auto& c : cases) {
    FakeServer server(c.answer);
    LogCapture log;
    auto r = isRestrictedMapping(server.addr());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_TRUE(log.has(c.logLine)) << c.name << ": " << log.text();
  }
}

// Answers with another transaction id are passed over; the real answer still counts.
TEST(NatDiscovery, ForeignTransactionIdsAreIgnored) {
  std::uint16_t otherPort = 0;
  FakeServer second([](const stun::Message& r) {
    return std::vector<base::Bytes>{answerWithOther(r.transactionId(), 1)};
  });
  // Has to be known before first is built, since its callback copies the value.
  otherPort = net::parseTcpAddr(second.addr())->port;
  FakeServer first([otherPort](const stun::Message& r) {
    stun::TransactionId other = r.transactionId();
    // One flipped bit makes the id foreign. That answer is sent first and names port 9, so taking
    // it would send the second request there instead of to the second server.
    other[0] ^= 1;
    return std::vector<base::Bytes>{answerWithOther(other, 9),
                                    answerWithOther(r.transactionId(), otherPort)};
  });
  LogCapture log;
  auto r = isRestrictedMapping(first.addr());
  ASSERT_TRUE(r) << r.error().text() << "\n" << log.text();
  EXPECT_FALSE(*r);  // both named 203.0.113.5:40000
}

TEST(NatDiscovery, NoIpv4AddressFailsBeforeSending) {
  LogCapture log;
  auto r = isRestrictedMapping("[::1]:3478");
  ASSERT_FALSE(r);
  EXPECT_TRUE(log.has("Error resolving address: ")) << log.text();
  EXPECT_TRUE(log.has("Error creating STUN connection: ")) << log.text();
  // Checks for an error here, not for an unrestricted verdict, since the result itself is tested
  // and not its value.
  EXPECT_FALSE(isRestrictedMapping("127.0.0.1"));  // no port
}

// The alternate address never answers: the second round trip ends at the Part's time limit.
TEST(NatDiscovery, SilentAlternateAddressTimesOut) {
  // Bound but not read, so the request is accepted by the system and no answer or port-unreachable
  // reply comes back.
  auto silent = net::listenPacket("udp4", "127.0.0.1:0").value();
  const std::uint16_t silentPort = net::parseTcpAddr(silent->localAddr().text)->port;
  FakeServer server([silentPort](const stun::Message& r) {
    return std::vector<base::Bytes>{answerWithOther(r.transactionId(), silentPort)};
  });
  LogCapture log;
  const auto start = base::Clock::now();
  auto r = isRestrictedMapping(server.addr());
  const auto took = base::Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timed out waiting for response");
  EXPECT_TRUE(log.has("Error: no response from server")) << log.text();
  // Just a lower bound: the measured time also holds the first, answered round trip.
  EXPECT_GE(took, kRoundTripTimeout);
}

}  // namespace
}  // namespace wendle::common::nat
