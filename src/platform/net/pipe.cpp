#include "platform/net/pipe.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace platform::net {

namespace {

using base::Deadline;
using base::Error;

struct Direction {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::uint8_t> buf;
  bool writerClosed = false, readerClosed = false;
  Deadline readDeadline{}, writeDeadline{};
};

Error closedPipe() { return Error("io: read/write on closed pipe", base::ErrorKind::closed); }

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out, std::size_t cap)
      : in_(std::move(in)), out_(std::move(out)), cap_(cap) {}
  ~PipeEnd() override { (void)close(); }

  base::Result<std::size_t> read(base::MutByteSpan b) override {
    std::unique_lock lk(in_->mu);
    for (;;) {
      if (in_->readerClosed) return base::fail(closedPipe());
      if (!in_->buf.empty()) break;
      if (in_->writerClosed) return base::fail(Error::eof());
      if (!waitLocked(*in_, lk, in_->readDeadline)) return base::fail(Error::timeout());
    }
    if (b.empty()) return 0;
    std::size_t n = std::min(b.size(), in_->buf.size());
    std::copy_n(in_->buf.begin(), n, b.begin());
    in_->buf.erase(in_->buf.begin(), in_->buf.begin() + static_cast<std::ptrdiff_t>(n));
    in_->cv.notify_all();
    return n;
  }

  base::Status write(base::ByteSpan b) override {
    std::unique_lock lk(out_->mu);
    while (!b.empty()) {
      if (out_->writerClosed || out_->readerClosed) return base::fail(closedPipe());
      if (out_->buf.size() >= cap_) {
        if (!waitLocked(*out_, lk, out_->writeDeadline)) return base::fail(Error::timeout());
        continue;
      }
      std::size_t n = std::min(b.size(), cap_ - out_->buf.size());
      out_->buf.insert(out_->buf.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      b = b.subspan(n);
      out_->cv.notify_all();
    }
    return {};
  }

  base::Status close() override {
    bool was;
    {
      std::lock_guard lk(in_->mu);
      was = in_->readerClosed;
      in_->readerClosed = true;
      in_->cv.notify_all();
    }
    {
      std::lock_guard lk(out_->mu);
      out_->writerClosed = true;
      out_->cv.notify_all();
    }
    if (was) return base::fail(closedPipe());
    return {};
  }

  base::Status closeWrite() override {
    std::lock_guard lk(out_->mu);
    out_->writerClosed = true;
    out_->cv.notify_all();
    return {};
  }

  Addr localAddr() const override { return {"pipe", "pipe"}; }
  Addr remoteAddr() const override { return {"pipe", "pipe"}; }

  base::Status setReadDeadline(Deadline d) override {
    std::lock_guard lk(in_->mu);
    in_->readDeadline = d;
    in_->cv.notify_all();
    return {};
  }
  base::Status setWriteDeadline(Deadline d) override {
    std::lock_guard lk(out_->mu);
    out_->writeDeadline = d;
    out_->cv.notify_all();
    return {};
  }

 private:
  // Waits for any change; false once the deadline (re-read after every wake) has passed.
  static bool waitLocked(Direction& d, std::unique_lock<std::mutex>& lk, const Deadline& dl) {
    if (!base::hasDeadline(dl)) {
      d.cv.wait(lk);
      return true;
    }
    if (base::Clock::now() >= dl) return false;
    d.cv.wait_until(lk, dl);
    return !(base::hasDeadline(dl) && base::Clock::now() >= dl);
  }

  std::shared_ptr<Direction> in_, out_;
  std::size_t cap_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> pipe(std::size_t capacity) {
  auto ab = std::make_shared<Direction>();
  auto ba = std::make_shared<Direction>();
  return {std::make_shared<PipeEnd>(ba, ab, capacity), std::make_shared<PipeEnd>(ab, ba, capacity)};
}

}  // namespace platform::net
