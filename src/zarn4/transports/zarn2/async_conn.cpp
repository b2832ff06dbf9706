#include <algorithm>
#include <optional>

#include "platform/exec/buffers.hpp"
#include "zarn4/transports/zarn2/zarn2.hpp"

namespace zarn4::transports::zarn2 {

namespace exec = platform::exec;
using base::Result;
using base::Status;
using exec::AsyncConnPtr;
using exec::Buffer;
using exec::Task;

namespace {

class AsyncZarn2Conn final : public exec::AsyncConn {
 public:
  AsyncZarn2Conn(AsyncConnPtr inner, std::unique_ptr<platform::crypto::AesCtr> tx,
                 std::unique_ptr<platform::crypto::AesCtr> rx)
      : inner_(std::move(inner)), tx_(std::move(tx)), rx_(std::move(rx)) {}

  exec::Loop& loop() override { return inner_->loop(); }

  Task<Result<std::size_t>> read(base::MutByteSpan buf) override {
    auto n = co_await inner_->read(buf);
    if (n) rx_->apply(buf.first(*n), buf.first(*n));
    co_return n;
  }
  Result<std::size_t> tryRead(base::MutByteSpan buf) override {
    auto n = inner_->tryRead(buf);
    if (n) rx_->apply(buf.first(*n), buf.first(*n));
    return n;
  }
  Task<Status> readable() override { return inner_->readable(); }

  Task<Status> write(base::ByteSpan buf) override {
    if (writeErr_) co_return base::fail(*writeErr_);
    // The chunk is taken for one write and handed back, so an idle connection holds none.
    while (!buf.empty()) {
      const std::size_t n = std::min(buf.size(), kWriteChunk);
      Buffer out(n);
      tx_->apply(buf.first(n), {out.data(), n});
      if (auto st = co_await inner_->write({out.data(), n}); !st) {
        writeErr_ = st.error();
        co_return st;
      }
      buf = buf.subspan(n);
    }
    co_return Status{};
  }

  Status closeWrite() override { return inner_->closeWrite(); }
  Status close() override { return inner_->close(); }
  platform::net::Addr localAddr() const override { return inner_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return inner_->remoteAddr(); }
  Status setReadDeadline(base::Deadline d) override { return inner_->setReadDeadline(d); }
  Status setWriteDeadline(base::Deadline d) override { return inner_->setWriteDeadline(d); }

 private:
  AsyncConnPtr inner_;
  std::unique_ptr<platform::crypto::AesCtr> tx_, rx_;
  // The keystream ran ahead of a write that failed, so nothing more may go out.
  std::optional<base::Error> writeErr_;
};

// As readFull into a buffer that is dropped, held only while some bytes have arrived.
Task<Status> skip(exec::AsyncConn& c, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    CO_TRY(co_await c.readable());
    Buffer sink(n - done);
    auto got = co_await c.read({sink.data(), n - done});
    if (!got) co_return base::fail(got.error().isEof() && done > 0 ? base::Error::unexpectedEof() : got.error());
    done += *got;
  }
  co_return Status{};
}

Task<Result<AsyncConnPtr>> handshake(AsyncConnPtr conn, bool isInitiator, base::Duration timeout) {
  CO_TRY(conn->setDeadline(base::deadlineIn(timeout)));
  Handshake hs(isInitiator);
  {
    auto hello = hs.hello();
    CO_TRY(hello);
    CO_TRY(co_await conn->write(*hello));
  }
  std::uint8_t peer[kSeedLength + kHeaderLength];
  CO_TRY(co_await exec::readFull(*conn, peer));
  auto padLen = hs.peerHello(peer);
  CO_TRY(padLen);
  CO_TRY(co_await skip(*conn, *padLen));
  CO_TRY(conn->setDeadline(base::kNoDeadline));
  co_return std::make_shared<AsyncZarn2Conn>(std::move(conn), hs.takeTx(), hs.takeRx());
}

}  // namespace

Task<Result<AsyncConnPtr>> serverHandshakeAsync(AsyncConnPtr conn, base::Duration timeout) {
  return handshake(std::move(conn), false, timeout);
}

Task<Result<AsyncConnPtr>> clientHandshakeAsync(AsyncConnPtr conn, base::Duration timeout) {
  auto c = co_await handshake(conn, true, timeout);
  if (!c) (void)conn->close();
  co_return c;
}

}  // namespace zarn4::transports::zarn2
