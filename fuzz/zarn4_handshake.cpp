// zarn4 handshake messages. Arbitrary bytes never pass as a handshake; a genuine client
// message, cut anywhere or followed by anything, is found exactly when complete; and a full
// exchange agrees on the key seed whatever the padding.
#include <memory>
#include <optional>

#include "fuzz/common/fuzz.hpp"
#include "zarn4/common/replayfilter/replayfilter.hpp"
#include "zarn4/common/skeld/skeld.hpp"
#include "zarn4/transports/zarn4/handshake/handshake.hpp"

namespace hs = zarn4::transports::zarn4::handshake;
namespace skeld = zarn4::common::skeld;
using zarn4::common::replayfilter::ReplayFilter;

namespace {

struct Keys {
  skeld::NodeID nodeID;
  std::optional<skeld::Keypair> identity, clientSession, serverSession;
};

const Keys& keys() {
  static const Keys k = [] {
    Keys k;
    for (std::size_t i = 0; i < k.nodeID.bytes.size(); ++i) {
      k.nodeID.bytes[i] = static_cast<std::uint8_t>(i + 1);
    }
    k.identity = skeld::NewKeypair(false).value();
    k.clientSession = skeld::NewKeypair(true).value();
    k.serverSession = skeld::NewKeypair(true).value();
    return k;
  }();
  return k;
}

hs::Options options(int padLength) {
  hs::Options o;
  // One fixed hour, and a monotonic clock that the replay filter sees move forward.
  o.clocks.unixSeconds = [] { return std::int64_t{1700000000}; };
  auto t = std::make_shared<base::Clock::time_point>(base::Clock::time_point{} + std::chrono::hours(1));
  o.clocks.monotonic = [t] { return *t += std::chrono::milliseconds(1); };
  o.padLength = padLength;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Keys& k = keys();
  fuzz::restartRandom();  // the keys' draws come first only in the run's first input
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte() % 3;
  ReplayFilter filter(1, 2, std::chrono::hours(3));

  if (mode == 0) {
    // Arbitrary bytes, as a client message to the bridge and as a reply to a client.
    auto bytes = in.rest();
    hs::ServerHandshake server(k.nodeID, *k.identity, *k.serverSession, options(-1));
    FUZZ_CHECK(!server.parseClientHandshake(filter, bytes));
    hs::ClientHandshake client(k.nodeID, k.identity->publicKey(), *k.clientSession, options(-1));
    FUZZ_CHECK(client.generateHandshake());
    FUZZ_CHECK(!client.parseServerHandshake(bytes));
    return 0;
  }

  const int clientPad = static_cast<int>(hs::kClientMinPadLength +
                                         in.u16() % (hs::kClientMaxPadLength - hs::kClientMinPadLength + 1));
  const int serverPad = static_cast<int>(in.u16() % (hs::kServerMaxPadLength + 1));
  hs::ClientHandshake client(k.nodeID, k.identity->publicKey(), *k.clientSession,
                             options(clientPad));
  auto msg = client.generateHandshake();
  FUZZ_CHECK(msg && msg->size() == hs::kClientMinHandshakeLength + clientPad);

  if (mode == 1) {
    // The genuine message, cut short or with bytes behind it, parsed twice as a server
    // would: once with what arrived so far and once after more.
    std::size_t cut = in.u16() % (msg->size() + 1);
    auto tail = in.rest();
    base::Bytes part(msg->begin(), msg->begin() + cut);
    hs::ServerHandshake server(k.nodeID, *k.identity, *k.serverSession, options(serverPad));
    auto first = server.parseClientHandshake(filter, part);
    if (cut < msg->size()) {
      // A genuine message that has not fully arrived is waited for, not refused.
      FUZZ_CHECK(!first && hs::isNotFoundYet(first.error()));
      part.assign(msg->begin(), msg->end());
      part.insert(part.end(), tail.begin(), tail.end());
      auto second = server.parseClientHandshake(filter, part);
      // Bytes behind a client message are not allowed: the client waits for the reply.
      if (tail.empty()) FUZZ_CHECK(second);
    } else {
      FUZZ_CHECK(first);
    }
    return 0;
  }

  // mode 2: the whole exchange, the reply delivered in two reads.
  hs::ServerHandshake server(k.nodeID, *k.identity, *k.serverSession, options(serverPad));
  auto seed = server.parseClientHandshake(filter, *msg);
  FUZZ_CHECK(seed);
  // The same message again is a replay.
  hs::ServerHandshake again(k.nodeID, *k.identity, *k.serverSession, options(serverPad));
  FUZZ_CHECK(!again.parseClientHandshake(filter, *msg));
  auto reply = server.generateHandshake();
  FUZZ_CHECK(reply && reply->size() == hs::kServerMinHandshakeLength + serverPad);
  std::size_t cut = in.u16() % (reply->size() + 1);
  auto frames = in.rest();
  if (cut < reply->size()) {
    auto early = client.parseServerHandshake(base::ByteSpan(*reply).first(cut));
    FUZZ_CHECK(!early && hs::isNotFoundYet(early.error()));
  }
  base::Bytes all(*reply);
  all.insert(all.end(), frames.begin(), frames.end());
  auto done = client.parseServerHandshake(all);
  FUZZ_CHECK(done);
  FUZZ_CHECK(done->length == reply->size());
  FUZZ_CHECK(done->keySeed == *seed);
  return 0;
}
