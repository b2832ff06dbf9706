/*
 * Presents a mux stream as a connection for coroutines on an event loop. Each waiting operation
 * first tries its work under the session's lock; if it cannot finish, it sets asyncWaiting_,
 * copies the deadline, drops the lock and suspends. A wake is only a hint, so the loop then tries
 * again. Reads wait on slot 0 and writes on slot 1.
 */
#include "platform/exec/wake.hpp"
#include "platform/mux/mux.hpp"

namespace platform::mux {

namespace {
base::Error closedPipe() {
  return base::Error("read/write on closed pipe", base::ErrorKind::closed);
}
}  // namespace

class AsyncStream final : public exec::AsyncConn {
 public:
  AsyncStream(StreamPtr s, exec::Loop& loop)
      : s_(std::move(s)), loop_(loop), wake_(std::make_shared<exec::Wakeups>(loop)) {
    std::lock_guard lk(s_->sess_->mu_);
    s_->self_ = s_;
    // Called under the session's lock, at most once per wait: it only posts.
    s_->waker_ = [weak = std::weak_ptr<exec::Wakeups>(wake_), &loop] {
      exec::Wakeups::wake(weak, loop);
    };
  }
  ~AsyncStream() override {
    // The waker runs under this same lock, so once it is cleared here no later call can use the
    // loop through it.
    std::lock_guard lk(s_->sess_->mu_);
    s_->waker_ = nullptr;
    s_->asyncWaiting_ = false;
  }

  exec::Loop& loop() override { return loop_; }

  exec::Task<base::Result<std::size_t>> read(base::MutByteSpan buf) override {
    for (;;) {
      base::Deadline d;
      {
        std::lock_guard lk(s_->sess_->mu_);
        if (auto r = s_->readLocked(buf)) co_return std::move(*r);
        // Set under the same lock as the failed attempt: data arriving between the two could
        // otherwise find no waiter, and the wake would be lost.
        s_->asyncWaiting_ = true;
        d = s_->readDeadline_;
      }
      bool woke = co_await wake_->wait(0, d);
      if (!woke) co_return base::fail(base::Error::timeout());
    }
  }

  base::Result<std::size_t> tryRead(base::MutByteSpan buf) override {
    std::lock_guard lk(s_->sess_->mu_);
    if (auto r = s_->readLocked(buf)) return std::move(*r);
    // Nothing is ready; asyncWaiting_ stays as it was, so this call asks for no wake.
    return std::size_t{0};
  }

  exec::Task<base::Status> readable() override {
    for (;;) {
      base::Deadline d;
      {
        std::lock_guard lk(s_->sess_->mu_);
        // Data or the end; a closed stream fails the read that follows as well.
        if (s_->readLocked({})) co_return base::Status{};
        s_->asyncWaiting_ = true;
        d = s_->readDeadline_;
      }
      bool woke = co_await wake_->wait(0, d);
      if (!woke) co_return base::fail(base::Error::timeout());
    }
  }

  exec::Task<base::Status> write(base::ByteSpan buf) override {
    std::shared_ptr<bool> done;  // the last chunk queued, until it has been handed on
    for (;;) {
      base::Deadline d;
      {
        Session& s = *s_->sess_;
        std::unique_lock lk(s.mu_);
        // Checked before closed_, so a chunk already handed on counts as written even if the
        // session has closed since.
        if (done && *done) done = nullptr;
        if (done && s.closed_) co_return base::fail(closedPipe());
        if (!done) {
          // Reached only with no chunk outstanding, so success means the last one was handed on,
          // not merely queued.
          if (buf.empty()) co_return base::Status{};
          if (auto st = s_->writeChunkLocked(buf, done, lk)) co_return *st;
        }
        s_->asyncWaiting_ = true;
        d = s_->writeDeadline_;
      }
      bool woke = co_await wake_->wait(1, d);
      // The status carries no byte count: chunks before this one may already have gone out.
      if (!woke) co_return base::fail(base::Error::timeout());
    }
  }

  base::Status closeWrite() override { return s_->closeWrite(); }
  base::Status close() override { return s_->close(); }
  net::Addr localAddr() const override { return s_->localAddr(); }
  net::Addr remoteAddr() const override { return s_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return s_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return s_->setWriteDeadline(d); }

 private:
  StreamPtr s_;
  // Held by reference here and in the waker, so the loop must outlive this object.
  exec::Loop& loop_;
  std::shared_ptr<exec::Wakeups> wake_;
};

exec::AsyncConnPtr asyncStream(StreamPtr s, exec::Loop& loop) {
  return std::make_shared<AsyncStream>(std::move(s), loop);
}

}  // namespace platform::mux
