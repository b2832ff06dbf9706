#pragma once
// The non-blocking socket under TCP and UDP: waiting with deadlines, waking waiters on close
// or a deadline change, and closing the descriptor only when no operation is in flight.
// Internal to platform/net.

#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/net/addr.hpp"

namespace platform::net::detail {

// Blocks the wake signal in the calling thread, once per thread. Threads started by
// base::spawn inherit the block, but threads of libraries or of std::thread may not; a wake
// that arrived while unblocked would run its handler early and be lost, leaving the thread
// asleep in ppoll past a close.
void blockWakeSignal();

enum class PollResult { ready, woken, timed_out };

// One ppoll on fd for events until the deadline (zero: none). `woken` means the wake signal
// interrupted it: the caller re-checks its state.
base::Result<PollResult> pollUntil(int fd, short events, base::Deadline d);

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  // Marks an operation in flight for its lifetime; false (and no mark) once closed.
  class Op {
   public:
    explicit Op(Socket& s);
    ~Op();
    explicit operator bool() const { return ok_; }

   private:
    Socket& s_;
    bool ok_;
  };

  enum Dir { kRead = 0, kWrite = 1 };

  // The closed or timeout error an operation in the direction must fail with right away.
  base::Status check(Dir dir);
  // Waits until fd is ready for the direction, the direction's deadline passes (timeout) or
  // the socket is closed (closed).
  base::Status wait(Dir dir, short events);
  void setDeadline(Dir dir, base::Deadline d);
  bool isClosed();
  // Shuts the socket down and wakes every waiter; false when already closed.
  bool close();

 private:
  void endOp();
  void closeFdLocked();
  void wakeLocked(Dir dir);

  int fd_;
  std::mutex mu_;
  bool closed_ = false;
  int inflight_ = 0;
  base::Deadline deadline_[2]{};
  std::vector<pthread_t> waiters_[2];
};

std::string sockaddrText(const sockaddr_storage& ss);
// Fills ss from a; forceV6 maps IPv4 into IPv6 for a dual-stack socket.
socklen_t toSockaddr(const TcpAddr& a, sockaddr_storage& ss, bool forceV6 = false);
std::string localText(int fd);
std::string peerText(int fd);

enum class Family { any, v4, v6 };
// "tcp", "tcp4", "tcp6" for base "tcp"; the same for "udp".
base::Result<Family> parseNetwork(std::string_view network, std::string_view base);
// The local address of a listen: "IP:port" or ":port" (all addresses of the family).
base::Result<TcpAddr> parseListenAddr(std::string_view network, Family fam,
                                      std::string_view address);
// Opens, binds (and for streams listens on) a socket; the unspecified IPv6 address takes both
// families, as daemons expect of "[::]".
// sharePort: other sockets of the same user that set it too may bind the same address, and
// the kernel spreads connections over them.
base::Result<int> bindSocket(const TcpAddr& addr, int type, const char* op, const char* net,
                             bool sharePort = false);

}  // namespace platform::net::detail
