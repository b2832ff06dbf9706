#pragma once
// The stream connection every layer implements and consumes, and the listener.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace platform::net {

// A network name ("tcp", "udp", "pipe", "dummy") and the address's text form.
struct Addr {
  std::string network;
  std::string text;
  const std::string& toString() const { return text; }
};

// read() never returns 0 bytes without an error; end of stream is an eof error. When data
// and an error arrive together, the data is returned and the error kept for the next call.
// close() from any thread wakes threads blocked in read or write on the same connection.
// Deadlines are absolute; the zero time point clears them. A deadline that has passed fails
// the next call with a timeout even when data is waiting; moving it wakes blocked calls to
// re-check.
class Conn {
 public:
  virtual ~Conn() = default;
  [[nodiscard]] virtual base::Result<std::size_t> read(base::MutByteSpan buf) = 0;
  // Writes everything or fails.
  [[nodiscard]] virtual base::Status write(base::ByteSpan buf) = 0;
  virtual base::Status close() = 0;
  virtual Addr localAddr() const = 0;
  virtual Addr remoteAddr() const = 0;
  virtual base::Status setReadDeadline(base::Deadline d) = 0;
  virtual base::Status setWriteDeadline(base::Deadline d) = 0;
  virtual base::Status setDeadline(base::Deadline d) {
    TRY(setReadDeadline(d));
    return setWriteDeadline(d);
  }
  // Ends the sending direction only, where the connection supports it.
  virtual base::Status closeWrite() { return close(); }
  // Reads what has already arrived, without waiting: 0 bytes when nothing has (or when the
  // connection cannot tell). Lets a reader gather several reads' worth before it decodes.
  [[nodiscard]] virtual base::Result<std::size_t> tryRead(base::MutByteSpan) { return 0; }
  // Whether the peer has ended its sending direction (or the connection is gone), seen
  // without reading, so bytes still waiting to be read do not hide it. False where the
  // connection cannot tell.
  virtual bool peerEnded() { return false; }
};
using ConnPtr = std::shared_ptr<Conn>;

class Listener {
 public:
  virtual ~Listener() = default;
  [[nodiscard]] virtual base::Result<ConnPtr> accept() = 0;
  // Wakes a blocked accept, which then fails with a closed error.
  virtual base::Status close() = 0;
  virtual Addr addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Datagrams. Each readFrom returns one whole datagram, cut to buf.size() when longer (an
// empty datagram reads as 0 bytes), and fills `from` (when not null) with its sender; each
// writeTo sends one datagram and returns its length. close() from any thread wakes blocked
// calls, which then fail with a closed error; deadlines work as on Conn and are checked when
// each call starts.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  [[nodiscard]] virtual base::Result<std::size_t> readFrom(base::MutByteSpan buf, Addr* from) = 0;
  [[nodiscard]] virtual base::Result<std::size_t> writeTo(base::ByteSpan buf, const Addr& to) = 0;
  virtual base::Status close() = 0;
  virtual Addr localAddr() const = 0;
  virtual base::Status setReadDeadline(base::Deadline d) = 0;
  virtual base::Status setWriteDeadline(base::Deadline d) = 0;
  virtual base::Status setDeadline(base::Deadline d) {
    TRY(setReadDeadline(d));
    return setWriteDeadline(d);
  }
  // Several datagrams per call where the connection can (a UDP socket: one system call).
  // readBatch waits for the first datagram as readFrom does, then takes those that have
  // already arrived, at most bufs.size(); datagram i goes to bufs[i] (cut like readFrom), its
  // length to lens[i] and its sender to froms[i] unless froms is empty. Returns how many.
  [[nodiscard]] virtual base::Result<std::size_t> readBatch(std::span<const base::MutByteSpan> bufs,
                                                            std::span<std::size_t> lens,
                                                            std::span<Addr> froms);
  // Sends every datagram to `to`, in order; fails at the first that cannot be sent.
  [[nodiscard]] virtual base::Status writeBatch(std::span<const base::ByteSpan> pkts,
                                                const Addr& to);
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Reads exactly buf.size() bytes: an eof after some bytes becomes unexpected_eof; an eof
// before any byte stays eof.
base::Status readFull(Conn& c, base::MutByteSpan buf);

// Hands reads and writes to an inner connection; subclasses override what they change.
class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(ConnPtr inner) : inner_(std::move(inner)) {}
  base::Result<std::size_t> read(base::MutByteSpan b) override { return inner_->read(b); }
  base::Status write(base::ByteSpan b) override { return inner_->write(b); }
  base::Status close() override { return inner_->close(); }
  Addr localAddr() const override { return inner_->localAddr(); }
  Addr remoteAddr() const override { return inner_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return inner_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return inner_->setWriteDeadline(d); }
  base::Status setDeadline(base::Deadline d) override { return inner_->setDeadline(d); }
  base::Status closeWrite() override { return inner_->closeWrite(); }
  bool peerEnded() override { return inner_->peerEnded(); }
  const ConnPtr& inner() const { return inner_; }

 protected:
  ConnPtr inner_;
};

}  // namespace platform::net
