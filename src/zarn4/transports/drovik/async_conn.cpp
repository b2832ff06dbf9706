#include <vector>

#include "platform/exec/buffers.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/common/drbg/drbg.hpp"
#include "zarn4/transports/base/ctr_async_conn.hpp"
#include "zarn4/transports/drovik/drovik.hpp"

namespace zarn4::transports::drovik {

namespace crypto = platform::crypto;
namespace csrand = common::csrand;
namespace exec = platform::exec;
namespace uniformdh = common::uniformdh;
using base::Result;
using base::Status;
using exec::AsyncConnPtr;
using exec::Task;

namespace {

// The packet connection on the loops, through the codec DkConn uses.
class AsyncDkConn final : public exec::AsyncConn, private TicketSink {
 public:
  AsyncDkConn(AsyncConnPtr inner, std::shared_ptr<common::probdist::WeightedDist> lenDist,
              std::shared_ptr<TicketSink> store)
      : inner_(std::move(inner)),
        store_(std::move(store)),
        remote_(inner_->remoteAddr().text),
        codec_(false, std::move(lenDist), this, remote_, 4 * kMaxSegmentLength) {}

  PacketCodec& codec() { return codec_; }

  exec::Loop& loop() override { return inner_->loop(); }

  Task<Result<std::size_t>> read(base::MutByteSpan buf) override {
    co_await fill();
    if (!codec_.hasPayload()) co_return base::fail(*codec_.error());
    co_return codec_.takePayload(buf);
  }
  Result<std::size_t> tryRead(base::MutByteSpan buf) override {
    return codec_.hasPayload() ? codec_.takePayload(buf) : 0;
  }
  // Payload, or the error the next read reports, is waiting once this resumes.
  Task<Status> readable() override {
    co_await fill();
    co_return Status{};
  }

  // One burst, one write to the network.
  Task<Status> write(base::ByteSpan buf) override {
    if (writeErr_) co_return base::fail(*writeErr_);
    base::Bytes burst;
    codec_.appendBurst(burst, PacketType::payload, buf);
    auto st = co_await inner_->write(burst);
    // The key stream ran ahead of what the bridge got: nothing after it would decrypt.
    if (!st) writeErr_ = st.error();
    co_return st;
  }

  Status closeWrite() override { return inner_->closeWrite(); }
  Status close() override { return inner_->close(); }
  platform::net::Addr localAddr() const override { return inner_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return inner_->remoteAddr(); }
  Status setReadDeadline(base::Deadline) override { return base::fail(kErrNotSupported); }
  Status setWriteDeadline(base::Deadline) override { return base::fail(kErrNotSupported); }

 private:
  // Reads, one segment at a time as DkConn does, until payload or an error waits. No buffer is
  // held while the network is quiet.
  Task<void> fill() {
    // Packets that came with the handshake reply first: they must not wait for the bridge.
    if (!codec_.hasPayload()) codec_.decode();
    while (!codec_.hasPayload() && !codec_.error()) {
      exec::Buffer chunk(kMaxSegmentLength);
      auto n = inner_->tryRead({chunk.data(), kMaxSegmentLength});
      if (n && *n == 0) {
        chunk.release();
        codec_.trim();
        if (auto st = co_await inner_->readable(); !st) {
          codec_.readFailed(st.error());
          break;
        }
        chunk = exec::Buffer(kMaxSegmentLength);
        n = co_await inner_->read({chunk.data(), kMaxSegmentLength});
      }
      if (!n) {
        codec_.readFailed(n.error());
        break;
      }
      auto& raw = codec_.receiveBuffer();
      raw.insert(raw.end(), chunk.data(), chunk.data() + *n);
      chunk.release();
      codec_.decode();
      co_await storeTickets();
    }
  }

  // The decoder hands tickets here; the store rewrites its file, which is not the loop's work.
  void storeTicket(const std::string&, base::ByteSpan payload) override {
    tickets_.emplace_back(payload.begin(), payload.end());
  }
  Task<void> storeTickets() {
    if (tickets_.empty() || !store_) co_return;
    // Named, not a temporary of the co_await: g++ 12 would destroy its captures twice.
    auto job = [store = store_, addr = remote_, batch = std::move(tickets_)]() mutable {
      for (auto& t : batch) {
        store->storeTicket(addr, t);
        crypto::wipe(t);
      }
    };
    tickets_.clear();
    co_await exec::offload(std::move(job));
  }

  AsyncConnPtr inner_;
  std::shared_ptr<TicketSink> store_;
  const std::string remote_;
  PacketCodec codec_;
  std::vector<base::Bytes> tickets_;  // at most one read's worth, stored before the next
  std::optional<base::Error> writeErr_;
};

Task<Result<AsyncConnPtr>> handshake(AsyncConnPtr conn, ClientArgs args, std::shared_ptr<TicketStore> store,
                                     base::Duration timeout) {
  CO_TRY(conn->setDeadline(base::deadlineIn(timeout)));
  common::drbg::Seed seed;
  CO_TRY(csrand::bytes(seed.bytes));
  auto lenDist = std::make_shared<common::probdist::WeightedDist>(seed, kMinBurstTarget, kMaxBurstTarget, true);
  auto c = std::make_shared<AsyncDkConn>(conn, std::move(lenDist), store);
  ClientHandshake hs(args.kB);

  const std::string addr = conn->remoteAddr().text;
  auto ticket = co_await exec::offload([&] { return store->getTicket(addr); });
  CO_TRY(ticket);
  if (auto& t = *ticket) {
    auto msg = hs.ticketHello(*t);
    Status st;
    if (msg) st = co_await conn->write(*msg);
    // No answer comes: the first packets may follow at once.
    if (msg && st) c->codec().initCrypto(t->key);
    crypto::wipe(t->key);
    CO_TRY(st);
    if (msg) {
      CO_TRY(conn->setDeadline(base::kNoDeadline));
      co_return AsyncConnPtr(std::move(c));
    }
  }

  // A modular exponentiation takes about a millisecond: on a worker, the loop's other
  // connections do not wait for it.
  if (!args.sessionKey) {
    auto key = co_await exec::offload([] { return uniformdh::GenerateKey(csrand::bytes); });
    CO_TRY(key);
    args.sessionKey = std::move(*key);
  }
  {
    auto hello = hs.dhHello(*args.sessionKey);
    CO_TRY(hello);
    CO_TRY(co_await conn->write(*hello));
  }
  base::Bytes& r = c->codec().receiveBuffer();
  std::size_t replyLen = 0;
  while (replyLen == 0) {
    CO_TRY(co_await conn->readable());
    exec::Buffer buf(kMaxHandshakeLength);
    auto n = co_await conn->read({buf.data(), kMaxHandshakeLength});
    CO_TRY(n);
    r.insert(r.end(), buf.data(), buf.data() + *n);
    auto len = hs.findReply(r);
    CO_TRY(len);
    replyLen = *len;
  }
  auto master = co_await exec::offload([&] { return hs.dhMasterKey(*args.sessionKey); });
  CO_TRY(master);
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(replyLen));
  c->codec().initCrypto(*master);
  crypto::wipe(*master);
  CO_TRY(conn->setDeadline(base::kNoDeadline));
  co_return AsyncConnPtr(std::move(c));
}

}  // namespace

AsyncConnPtr establishedAsync(AsyncConnPtr inner, std::shared_ptr<common::probdist::WeightedDist> lenDist,
                              std::shared_ptr<TicketSink> tickets, base::ByteSpan masterKey) {
  auto c = std::make_shared<AsyncDkConn>(std::move(inner), std::move(lenDist), std::move(tickets));
  c->codec().initCrypto(masterKey);
  return c;
}

Task<Result<AsyncConnPtr>> clientHandshakeAsync(AsyncConnPtr conn, ClientArgs args,
                                                std::shared_ptr<TicketStore> store, base::Duration timeout) {
  return closingOnFailure(conn, handshake(conn, std::move(args), std::move(store), timeout));
}

}  // namespace zarn4::transports::drovik
