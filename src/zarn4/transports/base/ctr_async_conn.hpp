#pragma once
// The data path of the methods whose payload is one AES-128-CTR stream per direction, with no
// framing, on the executor's loops.

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/crypto/crypto.hpp"
#include "platform/exec/buffers.hpp"
#include "platform/exec/conn.hpp"

namespace zarn4::transports {

// Outgoing data is encrypted in bounded chunks, so that a large write does not double its memory.
inline constexpr std::size_t kCtrWriteChunk = 64 * 1024;

class CtrAsyncConn : public platform::exec::AsyncConn {
 public:
  CtrAsyncConn(platform::exec::AsyncConnPtr inner, std::unique_ptr<platform::crypto::AesCtr> tx,
               std::unique_ptr<platform::crypto::AesCtr> rx)
      : inner_(std::move(inner)), tx_(std::move(tx)), rx_(std::move(rx)) {}

  platform::exec::Loop& loop() override { return inner_->loop(); }

  platform::exec::Task<base::Result<std::size_t>> read(base::MutByteSpan buf) override {
    auto n = co_await inner_->read(buf);
    if (n) rx_->apply(buf.first(*n), buf.first(*n));
    co_return n;
  }
  base::Result<std::size_t> tryRead(base::MutByteSpan buf) override {
    auto n = inner_->tryRead(buf);
    if (n) rx_->apply(buf.first(*n), buf.first(*n));
    return n;
  }
  platform::exec::Task<base::Status> readable() override { return inner_->readable(); }

  platform::exec::Task<base::Status> write(base::ByteSpan buf) override {
    if (writeErr_) co_return base::fail(*writeErr_);
    // Each chunk's buffer is handed back after its write, so an idle connection holds none.
    while (!buf.empty()) {
      const std::size_t n = std::min(buf.size(), kCtrWriteChunk);
      platform::exec::Buffer out(n);
      tx_->apply(buf.first(n), {out.data(), n});
      if (auto st = co_await inner_->write({out.data(), n}); !st) {
        writeErr_ = st.error();
        co_return st;
      }
      buf = buf.subspan(n);
    }
    co_return base::Status{};
  }

  base::Status closeWrite() override { return inner_->closeWrite(); }
  base::Status close() override { return inner_->close(); }
  platform::net::Addr localAddr() const override { return inner_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return inner_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return inner_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return inner_->setWriteDeadline(d); }

 protected:
  platform::exec::AsyncConnPtr inner_;
  std::unique_ptr<platform::crypto::AesCtr> tx_, rx_;

 private:
  // The keystream ran ahead of a write that failed, so nothing more may go out: the peer
  // would decrypt it into garbage.
  std::optional<base::Error> writeErr_;
};

// A client's handshake over conn, which a failure closes.
inline platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> closingOnFailure(
    platform::exec::AsyncConnPtr conn, platform::exec::Task<base::Result<platform::exec::AsyncConnPtr>> handshake) {
  auto c = co_await std::move(handshake);
  if (!c) (void)conn->close();
  co_return c;
}

}  // namespace zarn4::transports
