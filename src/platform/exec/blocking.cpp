/*
 * Gives coroutine connections and listeners the blocking net interfaces. Reads, writes, closeWrite
 * and accept become tasks that run on the owning loop while the calling thread waits for the
 * result. The remaining calls go straight to the wrapped object.
 */
#include <optional>

#include "platform/exec/conn.hpp"
#include "platform/exec/wait.hpp"

namespace platform::exec {
namespace {

class BlockingConn final : public net::Conn {
 public:
  explicit BlockingConn(AsyncConnPtr c) : c_(std::move(c)) {}
  ~BlockingConn() override { (void)c_->close(); }

  base::Result<std::size_t> read(base::MutByteSpan buf) override {
    return run<base::Result<std::size_t>>([c = c_, buf] { return c->read(buf); });
  }
  base::Status write(base::ByteSpan buf) override {
    return run<base::Status>([c = c_, buf] { return c->write(buf); });
  }
  base::Status close() override { return c_->close(); }
  base::Status closeWrite() override {
    // The lambda is itself a coroutine that reads c from its closure, so the closure must outlive
    // the task; run keeps it in make until the wait ends.
    return run<base::Status>([c = c_]() -> Task<base::Status> { co_return c->closeWrite(); });
  }
  net::Addr localAddr() const override { return c_->localAddr(); }
  net::Addr remoteAddr() const override { return c_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return c_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return c_->setWriteDeadline(d); }

 private:
  template <class T, class F>
  T run(F make) {
    return runAndWait<T>(c_->loop(), make());
  }

  AsyncConnPtr c_;
};

class BlockingListener final : public net::Listener {
 public:
  BlockingListener(AsyncListenerPtr l, Loop& loop) : l_(std::move(l)), loop_(loop) {}
  base::Result<net::ConnPtr> accept() override {
    auto c = runAndWait<base::Result<AsyncConnPtr>>(loop_, l_->accept());
    if (!c) return base::fail(c.error());
    // The connection may live on another loop than loop_, so its wrapper asks it for its own.
    return blocking(std::move(*c));
  }
  base::Status close() override { return l_->close(); }
  net::Addr addr() const override { return l_->addr(); }

 private:
  AsyncListenerPtr l_;
  Loop& loop_;
};

}  // namespace

net::ListenerPtr blocking(AsyncListenerPtr l) {
  // Taken before the move below, which leaves l null.
  Loop& loop = l->loop();
  return std::make_shared<BlockingListener>(std::move(l), loop);
}

net::ConnPtr blocking(AsyncConnPtr c) { return std::make_shared<BlockingConn>(std::move(c)); }

}  // namespace platform::exec
