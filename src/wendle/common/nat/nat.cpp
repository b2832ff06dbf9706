/*
 * Finds out whether a NAT maps one local socket differently for two destinations. connect opens a
 * UDP socket and starts a listener thread, which decodes datagrams and passes them through a
 * channel to RoundTrip. isRestrictedMapping makes two round trips over that one connection, the
 * second to the address named in the first reply, and compares the mapped addresses reported.
 * Close must release the listener from both the socket and the channel before it joins the thread.
 */
#include "wendle/common/nat/nat.hpp"

#include <mutex>

#include "base/thread.hpp"
#include "platform/net/tcp.hpp"
#include "platform/net/udp.hpp"
#include "wendle/common/log/log.hpp"

namespace wendle::common::nat {

namespace net = platform::net;
namespace stun = platform::stun;

// Shared by the connection object and the listener thread, each holding its own pointer, so the
// thread never depends on the connection object's lifetime.
struct StunServerConn::State {
  net::PacketConnPtr conn;
  // No room to speak of: the listener waits until a round trip takes what it read.
  base::Chan<stun::Message> messageChan{1};
  base::Thread listener;  // joined by Close, so that nothing outlives the test
  // Close may be called by hand and runs again from the destructor; the second call must not
  // repeat the shutdown.
  std::once_flag closeOnce;
};

namespace {

// Takes the first IPv4 address of the lookup, since the socket is IPv4 only; a host with only IPv6
// addresses is an error.
base::Result<net::TcpAddr> resolveUdp4(std::string_view addr) {
  auto hp = TRY(net::splitHostPort(addr));
  std::uint16_t port = TRY(net::parsePort(hp.port));
  for (const auto& ip : TRY(net::lookupHost(hp.host))) {
    if (ip.isV4()) return net::TcpAddr{ip, port};
  }
  return base::fail(base::Error::address("no suitable address found", std::string(addr)));
}

// Runs on the listener thread until a read, a decode or a hand-over fails. Closing the channel on
// the way out wakes a waiting RoundTrip at once instead of leaving it to its time limit.
void listen(const std::shared_ptr<StunServerConn::State>& s) {
  base::Bytes buf(kReceiveBufferSize);
  for (;;) {
    auto n = s->conn->readFrom(buf, nullptr);
    if (!n) break;
    auto msg = stun::Message::decode(base::ByteSpan(buf.data(), *n));
    if (!msg) break;
    if (!s->messageChan.send(std::move(*msg))) break;  // closed while waiting
  }
  s->messageChan.close();
}

}  // namespace

StunServerConn::StunServerConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
StunServerConn::~StunServerConn() { Close(); }

void StunServerConn::Close() {
  // The order matters: the listener can be blocked in a read or in a send, and joining before both
  // are closed could wait forever.
  std::call_once(s_->closeOnce, [this] {
    (void)s_->conn->close();  // ends the listener's read
    s_->messageChan.close();  // and a hand-over it may be waiting in
    if (s_->listener.joinable()) s_->listener.join();
  });
}

base::Result<stun::Message> StunServerConn::RoundTrip(const stun::Message& msg,
                                                       const net::TcpAddr& dst,
                                                       base::Duration timeout) {
  TRY(s_->conn->writeTo(msg.bytes(), net::Addr{"udp", dst.toString()}));
  // Fixed once for the whole wait, so replies passed over do not extend it: with 10 seconds
  // allowed, a stray reply after 9 leaves 1.
  const base::Deadline deadline = base::deadlineIn(timeout);
  for (;;) {
    std::optional<stun::Message> got;
    switch (s_->messageChan.recvUntil(got, deadline, {})) {
      case base::RecvStatus::ok:
        // An answer to another request, or made up by someone who saw neither, is no answer.
        if (got->transactionId() != msg.transactionId()) continue;
        return std::move(*got);
      case base::RecvStatus::timeout:
        return base::fail(base::Error("timed out waiting for response", base::ErrorKind::timeout));
      default:
        return base::fail("error reading from messageChan");
    }
  }
}

base::Result<std::unique_ptr<StunServerConn>> connect(std::string_view addr) {
  auto primary = resolveUdp4(addr);
  if (!primary) {
    wendle::log::printf("Error resolving address: {}", primary.error().text());
    return base::fail(primary.error());
  }
  auto s = std::make_shared<StunServerConn::State>();
  // Port 0 lets the system pick a free port. Both requests leave from this one socket, without
  // which their mapped addresses could not be compared.
  s->conn = TRY(net::listenPacket("udp4", "0.0.0.0:0"));
  // The lambda holds a copy of the pointer, which keeps the state alive while the thread runs.
  auto listener = base::spawn([s] { listen(s); });
  if (!listener) {
    (void)s->conn->close();
    // No StunServerConn owns the state yet, so the socket is closed by hand here.
    return base::fail(listener.error());
  }
  s->listener = std::move(*listener);
  auto c = std::make_unique<StunServerConn>(s);
  c->PrimaryAddr = *primary;
  return c;
}

base::Result<bool> isRestrictedMapping(std::string_view addr, base::Duration timeout) {
  auto conn = connect(addr);
  if (!conn) {
    wendle::log::printf("Error creating STUN connection: {}", conn.error().text());
    return base::fail(conn.error());
  }
  StunServerConn& c = **conn;  // closed on every return by its destructor

  const stun::Message request = stun::Message::bindingRequest(stun::newTransactionId());
  auto resp = c.RoundTrip(request, c.PrimaryAddr, timeout);
  if (!resp) {
    if (resp.error().isTimeout()) {
      wendle::log::print("Error: no response from server");
    } else {
      wendle::log::printf("Error receiving response from server: {}", resp.error().text());
    }
    return base::fail(resp.error());
  }
  auto mapped1 = resp->xorMappedAddress();
  if (!mapped1) {
    wendle::log::printf("Error retrieving XOR-MAPPED-ADDRESS resonse: {}", mapped1.error().text());
    return base::fail(mapped1.error());
  }
  // The test needs a second address of the same server; one that reports none ends it with an
  // error, not with a verdict.
  auto other = resp->address(stun::kAttrOtherAddress);
  if (!other) {
    wendle::log::print("NAT discovery feature not supported by this server");
    return base::fail(other.error());
  }
  if (!other->ip.isV4()) {
    wendle::log::printf("Failed to resolve address {}\t", other->toString());
    return base::fail(base::Error::address("no suitable address found", other->toString()));
  }
  c.OtherAddr = *other;

  auto resp2 = c.RoundTrip(request, *c.OtherAddr, timeout);
  if (!resp2) {
    if (resp2.error().isTimeout()) {
      wendle::log::print("Error: no response from server");
    } else {
      wendle::log::printf("Error retrieving server response: {}", resp2.error().text());
    }
    return base::fail(resp2.error());
  }
  auto mapped2 = resp2->xorMappedAddress();
  if (!mapped2) {
    wendle::log::printf("Error retrieving XOR-MAPPED-ADDRESS resonse: {}", mapped2.error().text());
    return base::fail(mapped2.error());
  }
  // Compares the text forms, so port 40000 in the first reply and 40001 in the second yield true,
  // and identical addresses yield false.
  return mapped1->toString() != mapped2->toString();
}

}  // namespace wendle::common::nat
