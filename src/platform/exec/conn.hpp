#pragma once
// Stream connections and listeners for coroutines on the executor's loops.
//
// A connection belongs to the loop it was made on: read, write, closeWrite and the deadlines
// are called from coroutines on that loop; close may be called from any thread. Otherwise it
// keeps the blocking Conn's promises: a read never returns 0 bytes without an error (eof at
// the end), a write writes all or fails, deadlines are absolute (the zero time clears them)
// and a passed one fails the next call with a timeout; moving one re-times a call in flight.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/exec/exec.hpp"
#include "platform/net/addr.hpp"
#include "platform/net/conn.hpp"

// In a coroutine: returns the error of a Result or Status, as TRY does in a function.
#define CO_TRY(...)                                                   \
  do {                                                                \
    if (auto&& co_try_result_ = (__VA_ARGS__); !co_try_result_)       \
      co_return ::std::unexpected(std::move(co_try_result_).error()); \
  } while (0)

namespace platform::exec {

class AsyncConn {
 public:
  virtual ~AsyncConn() = default;
  virtual Loop& loop() = 0;
  [[nodiscard]] virtual Task<base::Result<std::size_t>> read(base::MutByteSpan buf) = 0;
  [[nodiscard]] virtual Task<base::Status> write(base::ByteSpan buf) = 0;
  // Resumes once a read would not wait (data, end of stream, an error or a passed deadline),
  // so that an idle connection holds no buffer while it waits.
  [[nodiscard]] virtual Task<base::Status> readable() = 0;
  // What has already arrived, without waiting: 0 bytes when nothing has. Lets a reader
  // gather several reads' worth before it decodes.
  [[nodiscard]] virtual base::Result<std::size_t> tryRead(base::MutByteSpan) { return 0; }
  // A write that may return before its bytes are sent, so that the caller prepares the next
  // one meanwhile; its error, if any, comes from a later writeBehind or flush. flush sends
  // what is held back and must come before closeWrite. Without such a stage both are write.
  [[nodiscard]] virtual Task<base::Status> writeBehind(base::ByteSpan buf) { co_return co_await write(buf); }
  [[nodiscard]] virtual Task<base::Status> flush() { co_return base::Status{}; }
  // As writeBehind of the pieces joined; they may be reused once it returns. A socket hands
  // them to the kernel as they are, without joining them first.
  [[nodiscard]] virtual Task<base::Status> writeGather(std::span<const base::ByteSpan> pieces);
  // For a source that keeps what it received in a buffer of its own, such as one that opens
  // frames in place: holdsPieces says so, and readPieces waits as read does, then offers
  // what is ready as pieces of that buffer, valid until the next call on the connection;
  // consume(n) takes their first n bytes. A copy of its own then costs the caller nothing.
  virtual bool holdsPieces() const { return false; }
  [[nodiscard]] virtual Task<base::Result<std::span<const base::ByteSpan>>> readPieces() {
    co_return base::fail("readPieces: this connection holds no pieces");
  }
  virtual void consume(std::size_t) {}
  virtual base::Status closeWrite() = 0;
  virtual base::Status close() = 0;
  // The socket beneath, on the loop, for a worker that reads or sends beside the loop while
  // no call of this connection runs; -1 when there is none.
  virtual int socketHandle() { return -1; }
  virtual net::Addr localAddr() const = 0;
  virtual net::Addr remoteAddr() const = 0;
  virtual base::Status setReadDeadline(base::Deadline d) = 0;
  virtual base::Status setWriteDeadline(base::Deadline d) = 0;
  base::Status setDeadline(base::Deadline d) {
    TRY(setReadDeadline(d));
    return setWriteDeadline(d);
  }
};
using AsyncConnPtr = std::shared_ptr<AsyncConn>;

// Reads exactly buf.size() bytes: an eof after some bytes becomes unexpected_eof.
Task<base::Status> readFull(AsyncConn& c, base::MutByteSpan buf);

class AsyncListener {
 public:
  virtual ~AsyncListener() = default;
  // The connection lands on the executor's next loop, not necessarily the caller's.
  [[nodiscard]] virtual Task<base::Result<AsyncConnPtr>> accept() = 0;
  // From any thread: a pending accept then fails with a closed error.
  virtual base::Status close() = 0;
  virtual net::Addr addr() const = 0;
  // Where accept is called from.
  virtual Loop& loop() = 0;
};
using AsyncListenerPtr = std::shared_ptr<AsyncListener>;

// On a loop of the process's executor (loop: the one the listener waits on).
base::Result<AsyncListenerPtr> listenTcp(const net::TcpAddr& addr, Loop& loop);
base::Result<AsyncListenerPtr> listen(std::string_view network, std::string_view address, Loop& loop);
// One listener on every loop of the process's executor, all on one address: the kernel
// spreads new connections over them, and each is accepted onto the loop it waits on, so that
// none is handed from loop to loop. Fails as listenTcp does when the address is taken.
base::Result<std::vector<AsyncListenerPtr>> listenTcpOnEveryLoop(const net::TcpAddr& addr);
// Connects from the caller's loop, giving up at the deadline (zero: the system's own limit).
Task<base::Result<AsyncConnPtr>> dialTcp(net::TcpAddr addr, base::Deadline deadline = base::kNoDeadline);
// As net::dial, from the caller's loop: network "tcp", "tcp4" or "tcp6", a name in address
// looked up without holding up the loop; each address in turn until the deadline.
Task<base::Result<AsyncConnPtr>> dial(std::string network, std::string address,
                                      base::Deadline deadline = base::kNoDeadline);
// As net::lookupHost (IPv4 first), without holding up the loop.
Task<base::Result<std::vector<net::IpAddr>>> lookupHost(std::string host);
// Takes a connected non-blocking stream socket onto loop.
AsyncConnPtr adoptTcpSocket(int fd, Loop& loop, std::string remote = {});

// The blocking face of an async connection, for tools, tests and code not yet on the loops.
// Its calls must not be made from a loop thread, where they would wait on themselves.
net::ConnPtr blocking(AsyncConnPtr c);
net::ListenerPtr blocking(AsyncListenerPtr l);

}  // namespace platform::exec
