/*
 * Joins two connection ends through a pair of BlockingBuffers, one for each direction. Both ends
 * share both buffers in swapped roles, so what one writes the other reads. Blocking, deadlines and
 * locking are left to the buffers.
 */
#include "platform/net/pipe.hpp"

#include <memory>

#include "platform/net/buffer.hpp"

namespace platform::net {

namespace {

using base::Deadline;
using base::Error;

Error closedPipe() { return Error("read/write on closed pipe", base::ErrorKind::closed); }

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<BlockingBuffer> in, std::shared_ptr<BlockingBuffer> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override { (void)close(); }

  base::Result<std::size_t> read(base::MutByteSpan b) override { return in_->read(b); }
  base::Status write(base::ByteSpan b) override { return out_->write(b); }

  base::Status close() override {
    // Closing the incoming buffer drops unread bytes and fails the peer's writes, while the
    // outgoing one is only ended so the peer can drain it. A repeated close reports the closed
    // error.
    bool first = in_->close();
    out_->closeWrite();
    if (!first) return base::fail(closedPipe());
    return {};
  }
  base::Status closeWrite() override {
    out_->closeWrite();
    return {};
  }

  Addr localAddr() const override { return {"pipe", "pipe"}; }
  Addr remoteAddr() const override { return {"pipe", "pipe"}; }

  base::Status setReadDeadline(Deadline d) override {
    in_->setReadDeadline(d);
    return {};
  }
  base::Status setWriteDeadline(Deadline d) override {
    out_->setWriteDeadline(d);
    return {};
  }

 private:
  std::shared_ptr<BlockingBuffer> in_, out_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> pipe(std::size_t capacity) {
  auto ab = std::make_shared<BlockingBuffer>(capacity, closedPipe());
  auto ba = std::make_shared<BlockingBuffer>(capacity, closedPipe());
  // The swapped arguments make ab the first end's output and the second's input.
  return {std::make_shared<PipeEnd>(ba, ab), std::make_shared<PipeEnd>(ab, ba)};
}

}  // namespace platform::net
