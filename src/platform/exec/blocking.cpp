#include <optional>

#include "base/sync.hpp"
#include "platform/exec/conn.hpp"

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
    return run<base::Status>([c = c_]() -> Task<base::Status> { co_return c->closeWrite(); });
  }
  net::Addr localAddr() const override { return c_->localAddr(); }
  net::Addr remoteAddr() const override { return c_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return c_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return c_->setWriteDeadline(d); }

 private:
  // Runs the call on the connection's loop and waits for it here.
  template <class T, class F>
  T run(F make) {
    Loop& loop = c_->loop();
    if (loop.inLoop()) return base::fail(base::Error("blocking call on the connection's own loop"));
    base::Event done;
    std::optional<T> out;
    asio::co_spawn(loop.context(), make(), [&](std::exception_ptr, T r) {
      out.emplace(std::move(r));
      done.set();
    });
    done.wait();
    return std::move(*out);
  }

  AsyncConnPtr c_;
};

}  // namespace

net::ConnPtr blocking(AsyncConnPtr c) { return std::make_shared<BlockingConn>(std::move(c)); }

}  // namespace platform::exec
