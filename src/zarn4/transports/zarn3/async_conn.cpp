#include <algorithm>
#include <optional>

#include "platform/exec/buffers.hpp"
#include "zarn4/common/csrand/csrand.hpp"
#include "zarn4/transports/base/ctr_async_conn.hpp"
#include "zarn4/transports/zarn3/zarn3.hpp"

namespace zarn4::transports::zarn3 {

namespace exec = platform::exec;
namespace uniformdh = common::uniformdh;
using base::Result;
using base::Status;
using exec::AsyncConnPtr;
using exec::Buffer;
using exec::Task;

namespace {

// The stream connection behind a magic each way: the peer's is searched for before the first
// read, this end's goes out with the first write.
class AsyncZarn3Conn final : public CtrAsyncConn {
 public:
  AsyncZarn3Conn(AsyncConnPtr inner, const Keys& keys)
      : CtrAsyncConn(std::move(inner), streamOf(keys.txSecret), streamOf(keys.rxSecret)),
        rxMagic_(keys.rxMagic),
        txMagic_(keys.txMagic) {}

  Task<Result<std::size_t>> read(base::MutByteSpan buf) override {
    CO_TRY(co_await passMagic());
    if (std::size_t n = takeHeld(buf); n > 0) co_return n;
    co_return co_await CtrAsyncConn::read(buf);
  }

  Result<std::size_t> tryRead(base::MutByteSpan buf) override {
    // Until the magic is found there is no data to hand out.
    if (rxMagic_ || searchErr_) return 0;
    if (std::size_t n = takeHeld(buf); n > 0) return n;
    return CtrAsyncConn::tryRead(buf);
  }

  // Data is readable only past the magic: a caller that waits here holds no buffer while
  // the peer's padding trickles in. A failed search is reported by the read.
  Task<Status> readable() override {
    if (rxMagic_) {
      auto st = co_await passMagic();
      if (!st) co_return Status{};
    }
    if (rxBuf_) co_return Status{};
    co_return co_await inner_->readable();
  }

  Task<Status> write(base::ByteSpan buf) override {
    if (txMagic_) {
      Status st;
      if (auto burst = magicBurst(*txMagic_)) {
        st = co_await inner_->write(*burst);
      } else {
        st = base::fail(burst.error());
      }
      if (!st) {
        (void)inner_->close();
        co_return st;
      }
      txMagic_.reset();
    }
    co_return co_await CtrAsyncConn::write(buf);
  }

 private:
  // Until the magic has been found; a failure closes the connection and stays.
  Task<Status> passMagic() {
    if (searchErr_) co_return base::fail(*searchErr_);
    if (!rxMagic_) co_return Status{};
    if (auto st = co_await findPeerMagic(); !st) {
      searchErr_ = st.error();
      (void)inner_->close();
      co_return st;
    }
    rxMagic_.reset();
    co_return Status{};
  }

  // Waits for the peer's bytes before taking a buffer for them, so that a silent peer costs
  // only what it has sent.
  Task<Status> findPeerMagic() {
    MagicSearch search(*rxMagic_);
    for (;;) {
      CO_TRY(co_await inner_->readable());
      Buffer scratch(MagicSearch::kReadSize);
      auto n = co_await inner_->read({scratch.data(), MagicSearch::kReadSize});
      CO_TRY(n);
      auto found = search.feed({scratch.data(), *n});
      CO_TRY(found);
      if (*found) break;
    }
    rxOff_ = search.start();
    if (auto held = search.takeBytes(); rxOff_ < held.size()) rxBuf_ = std::move(held);
    co_return Status{};
  }

  // Ciphertext that came with the magic, decrypted into buf.
  std::size_t takeHeld(base::MutByteSpan buf) {
    if (!rxBuf_) return 0;
    const std::size_t n = std::min(buf.size(), rxBuf_->size() - rxOff_);
    std::copy_n(rxBuf_->begin() + static_cast<std::ptrdiff_t>(rxOff_), n, buf.begin());
    rxOff_ += n;
    if (rxOff_ == rxBuf_->size()) rxBuf_.reset();
    rx_->apply(buf.first(n), buf.first(n));
    return n;
  }

  std::optional<Magic> rxMagic_;
  std::optional<base::Error> searchErr_;
  std::optional<base::Bytes> rxBuf_;  // ciphertext that came with the magic
  std::size_t rxOff_ = 0;
  std::optional<Magic> txMagic_;
};

Task<Result<AsyncConnPtr>> handshake(AsyncConnPtr conn, bool isInitiator, base::Duration timeout) {
  CO_TRY(conn->setDeadline(base::deadlineIn(timeout)));
  // A modular exponentiation takes about a millisecond: on a worker, the loop's other
  // connections do not wait for it.
  auto key = co_await exec::offload([] { return uniformdh::GenerateKey(common::csrand::bytes); });
  CO_TRY(key);
  {
    auto h = hello(*key);
    CO_TRY(h);
    CO_TRY(co_await conn->write(*h));
  }
  // The peer's padding stays on the connection; the magic search skips it.
  uniformdh::Block peerWire;
  CO_TRY(co_await exec::readFull(*conn, peerWire));
  auto keys = co_await exec::offload([&] { return keysFor(*key, peerWire, isInitiator); });
  CO_TRY(keys);
  CO_TRY(conn->setDeadline(base::kNoDeadline));
  auto c = std::make_shared<AsyncZarn3Conn>(std::move(conn), *keys);
  keys->wipe();
  co_return c;
}

}  // namespace

Task<Result<AsyncConnPtr>> serverHandshakeAsync(AsyncConnPtr conn, base::Duration timeout) {
  return handshake(std::move(conn), false, timeout);
}

Task<Result<AsyncConnPtr>> clientHandshakeAsync(AsyncConnPtr conn, base::Duration timeout) {
  return closingOnFailure(conn, handshake(conn, true, timeout));
}

}  // namespace zarn4::transports::zarn3
