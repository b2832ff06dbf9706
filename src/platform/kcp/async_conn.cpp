#include "platform/exec/wake.hpp"
#include "platform/kcp/conn.hpp"

namespace platform::kcp {

namespace {
base::Error closedErr() {
  return base::Error("read/write on closed pipe", base::ErrorKind::closed);
}
}  // namespace

class AsyncKcp final : public exec::AsyncConn {
 public:
  AsyncKcp(std::shared_ptr<KcpConn> c, exec::Loop& loop)
      : c_(std::move(c)), loop_(loop), wake_(std::make_shared<exec::Wakeups>(loop)) {
    std::lock_guard lk(c_->mu_);
    // Called under the session's lock, at most once per wait: it only posts.
    c_->waker_ = [weak = std::weak_ptr<exec::Wakeups>(wake_), &loop] {
      exec::Wakeups::wake(weak, loop);
    };
  }
  ~AsyncKcp() override {
    std::lock_guard lk(c_->mu_);
    c_->waker_ = nullptr;
    c_->asyncWaiting_ = false;
  }

  exec::Loop& loop() override { return loop_; }

  exec::Task<base::Result<std::size_t>> read(base::MutByteSpan buf) override {
    for (;;) {
      base::Deadline d;
      {
        std::lock_guard lk(c_->mu_);
        if (auto r = readLocked(buf)) co_return std::move(*r);
        c_->asyncWaiting_ = true;
        d = c_->readDeadline_;
      }
      bool woke = co_await wake_->wait(0, d);
      if (!woke) co_return base::fail(base::Error::timeout());
    }
  }

  base::Result<std::size_t> tryRead(base::MutByteSpan buf) override {
    std::lock_guard lk(c_->mu_);
    if (auto r = readLocked(buf)) return std::move(*r);
    return std::size_t{0};
  }

  exec::Task<base::Status> readable() override {
    for (;;) {
      base::Deadline d;
      {
        std::lock_guard lk(c_->mu_);
        if (c_->closed_ || c_->kcp_.readable() > 0) co_return base::Status{};
        c_->asyncWaiting_ = true;
        d = c_->readDeadline_;
      }
      bool woke = co_await wake_->wait(0, d);
      if (!woke) co_return base::fail(base::Error::timeout());
    }
  }

  exec::Task<base::Status> write(base::ByteSpan buf) override {
    while (!buf.empty()) {
      base::Deadline d;
      {
        std::unique_lock lk(c_->mu_);
        if (c_->closed_) co_return base::fail(closedErr());
        std::size_t wait = c_->kcp_.waitSnd();
        if (wait < c_->kcp_.sndWnd()) {
          std::size_t n = std::min(buf.size(), (c_->kcp_.sndWnd() - wait) * kMss);
          // After a quiet spell the wait for an acknowledgement starts now, not at the last one.
          if (wait == 0) c_->lastAck_ = base::Clock::now();
          c_->kcp_.send(buf.first(n));
          buf = buf.subspan(n);
          c_->kcp_.flush(c_->nowMs());
          c_->scheduleLocked();
          lk.unlock();
          c_->sendOutbox();
          continue;
        }
        c_->asyncWaiting_ = true;
        d = c_->writeDeadline_;
      }
      bool woke = co_await wake_->wait(1, d);
      if (!woke) co_return base::fail(base::Error::timeout());
    }
    co_return base::Status{};
  }

  base::Status closeWrite() override { return c_->close(); }
  base::Status close() override { return c_->close(); }
  net::Addr localAddr() const override { return c_->localAddr(); }
  net::Addr remoteAddr() const override { return c_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return c_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return c_->setWriteDeadline(d); }

 private:
  // With the session's lock held: what a read returns now, or nothing when it would wait.
  std::optional<base::Result<std::size_t>> readLocked(base::MutByteSpan buf) {
    if (c_->closed_) return base::fail(closedErr());
    if (c_->kcp_.readable() == 0) return std::nullopt;
    if (buf.empty()) return std::size_t{0};
    std::size_t n = c_->kcp_.recv(buf);
    c_->noteHoleLocked();  // reading makes room, which may bring a hole to the front
    c_->scheduleLocked();  // a window that reopened is announced by the next update
    return n;
  }

  std::shared_ptr<KcpConn> c_;
  exec::Loop& loop_;
  std::shared_ptr<exec::Wakeups> wake_;
};

exec::AsyncConnPtr asyncConn(std::shared_ptr<KcpConn> c, exec::Loop& loop) {
  return std::make_shared<AsyncKcp>(std::move(c), loop);
}

}  // namespace platform::kcp
