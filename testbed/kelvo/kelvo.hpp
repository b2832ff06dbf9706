#pragma once
// The daemon's side of the managed-transport interface, for end-to-end tests and demos: start
// a transport program, read its status lines, talk SOCKS5 to its client listeners, and serve
// its bridge side with an OR port or an Extended OR port.
//
//   using namespace testbed::kelvo;
//   auto orport = TRY(OrPort::echo());                         // bridge side: echo server
//   auto bridge = TRY(Child::start({.program = bin + "zarn4proxy",
//                                   .env = serverEnv("zarn4", "zarn4-127.0.0.1:0", stateDir,
//                                                    orport->addr())}));
//   StatusLine sm = TRY(bridge->waitFor("SMETHOD zarn4"));     // SMETHOD zarn4 ADDR ARGS:...
//   TRY(bridge->waitFor("SMETHODS DONE"));
//   auto client = TRY(Child::start({.program = bin + "zarn4proxy",
//                                   .env = clientEnv("zarn4", stateDir2)}));
//   StatusLine cm = TRY(client->waitFor("CMETHOD zarn4"));     // CMETHOD zarn4 socks5 ADDR
//   TRY(client->waitFor("CMETHODS DONE"));
//   SocksResult s = TRY(socks5Connect(cm.args[2], sm.args[1], "cert=...;iat-mode=0"));
//   // s.reply == 0: s.conn now carries bytes to the echo server through both transports.
//   TRY(client->signal(SIGTERM));
//   ExitStatus st = TRY(client->wait(5s));                      // st.code == 0
//
// Every wait has a time limit; a Child, OrPort or ExtOrPort that goes out of scope kills or
// closes what it started, so nothing is left running. Start a Child from a thread that outlives
// it: the program is killed when the thread that started it ends.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "platform/net/addr.hpp"
#include "platform/net/conn.hpp"

namespace testbed::kelvo {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// ---- environments --------------------------------------------------------------------
// KELVO_PT_MANAGED_TRANSPORT_VER=1, the method list and the state directory.
Env clientEnv(const std::string& methods, const std::string& stateDir);
// Bridge side: methods, "name-IP:port,..." bind addresses, state directory and the plain OR
// port if given. For the Extended OR port: serverEnv(...) + extor->env().
Env serverEnv(const std::string& methods, const std::string& bindaddr,
              const std::string& stateDir,
              const std::optional<platform::net::TcpAddr>& orport = std::nullopt);
// b's entries win.
Env operator+(Env a, const Env& b);

// ---- the transport process -----------------------------------------------------------
struct StatusLine {
  std::string raw;  // without the newline
  std::string keyword;
  std::vector<std::string> args;  // split at single spaces
};
StatusLine parseStatusLine(std::string_view raw);

struct ExitStatus {
  int code = -1;   // exit status, or -1 when killed by a signal
  int signal = 0;  // the signal that killed it, or 0
  std::string toString() const;
};

class Child {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> args;  // argv[1...]
    Env env;                        // the whole environment (nothing is inherited)
  };
  // fork + exec, no shell; stdin, stdout and stderr are pipes.
  static base::Result<std::unique_ptr<Child>> start(Options opts);
  ~Child();  // SIGKILL if still running, then reaped
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Status lines are consumed in order: nextLine returns the next unread one, waitFor skips
  // unread lines until one equal to text or starting with text + " ".
  base::Result<StatusLine> nextLine(base::Duration timeout = 10s);
  base::Result<StatusLine> waitFor(std::string_view text, base::Duration timeout = 10s);
  // Every line the child wrote so far, read or not.
  std::vector<StatusLine> lines() const;
  // Raw stdout and stderr so far.
  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits until stdout reaches end of file (the child and its heirs closed it).
  bool waitStdoutClosed(base::Duration timeout = 10s);
  // A daemon that stops reading standard output, and one that reads again.
  void pauseStdout();
  void resumeStdout();

  base::Status signal(int sig);
  // Writes all of text to the child's standard input.
  base::Status writeStdin(std::string_view text);
  void closeStdin();
  // Waits for the exit status, then (within the same limit) for stdout and stderr to reach end
  // of file, so that stdoutText() and stderrText() hold everything the program wrote.
  base::Result<ExitStatus> wait(base::Duration timeout = 10s);

 private:
  Child() = default;
  void readLoop(int fd, bool isStdout);

  pid_t pid_ = -1;
  int stdin_ = -1, stopPipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_, partial_;
  std::vector<StatusLine> lines_;
  std::size_t next_ = 0;
  bool outClosed_ = false, errClosed_ = false, outPaused_ = false, stopping_ = false;
  std::optional<ExitStatus> exit_;
  base::Thread outReader_, errReader_, reaper_;
};

// ---- client side: SOCKS5 CONNECT to a CMETHOD listener -------------------------------
struct SocksResult {
  std::uint8_t reply = 0xFF;     // the server's reply code; 0 = granted
  platform::net::ConnPtr conn;  // open either way; carries the target's bytes when granted
};
// Connects to proxy ("IP:port"), authenticates with args split over username and password
// (RFC 1929; no authentication when args is empty) and asks for target ("host:port"; host an
// IP literal or a name). Fails on I/O errors, a refused method choice or refused credentials.
base::Result<SocksResult> socks5Connect(std::string_view proxy, std::string_view target,
                                        std::string_view args = {},
                                        base::Duration timeout = 10s);

// ---- bridge side ---------------------------------------------------------------------
using ConnHandler = std::function<void(platform::net::ConnPtr)>;

// Accepts on a loopback port. Without a handler, accepted connections queue for accept();
// with one, each runs on its own thread.
class OrPort {
 public:
  static base::Result<std::unique_ptr<OrPort>> start(ConnHandler handler = {});
  // An OR port that echoes every byte back.
  static base::Result<std::unique_ptr<OrPort>> echo();
  ~OrPort();

  platform::net::TcpAddr addr() const { return addr_; }
  base::Result<platform::net::ConnPtr> accept(base::Duration timeout = 10s);

 private:
  OrPort() = default;
  void acceptLoop();
  friend class ExtOrPort;

  platform::net::ListenerPtr ln_;
  platform::net::TcpAddr addr_;
  ConnHandler handler_;
  base::Chan<platform::net::ConnPtr> queue_{256};
  struct Worker {
    platform::net::ConnPtr conn;
    std::shared_ptr<std::atomic<bool>> done;
    base::Thread thread;
  };
  std::mutex mu_;
  std::vector<Worker> workers_;  // finished ones are joined at the next accept
  base::Thread acceptor_;
};

// Writes the cookie file (header + 32 random bytes, mode 0600) and returns the cookie.
base::Result<std::string> writeCookieFile(const std::string& path);

// What the Extended OR port does, for the tests of a transport's side of the exchange.
struct ExtOrBehaviour {
  std::string authTypes = std::string("\x01\x00", 2);  // offered types, terminated by 0x00
  bool badServerHash = false;                           // send a wrong server hash
  std::uint16_t answer = 0x1000;                        // OKAY; 0x1001 DENY; anything else
};

// One Extended OR connection as the daemon saw it.
struct ExtOrSession {
  base::Status result;              // error when authentication or the commands failed
  std::vector<std::uint16_t> commands;  // in arrival order, DONE included
  std::optional<std::string> userAddr, transport;
  platform::net::ConnPtr conn;      // after OKAY: the client's data
};

class ExtOrPort {
 public:
  // Writes a fresh cookie file at cookiePath, then listens on loopback.
  static base::Result<std::unique_ptr<ExtOrPort>> start(const std::string& cookiePath,
                                                        ExtOrBehaviour behaviour = {},
                                                        ConnHandler afterOkay = {});
  ~ExtOrPort();

  platform::net::TcpAddr addr() const { return port_->addr(); }
  const std::string& cookiePath() const { return cookiePath_; }
  const std::string& cookie() const { return cookie_; }
  void setBehaviour(ExtOrBehaviour b);
  // KELVO_PT_EXTENDED_SERVER_PORT and KELVO_PT_AUTH_COOKIE_FILE.
  Env env() const;
  // The next finished exchange (successful or not).
  base::Result<ExtOrSession> accept(base::Duration timeout = 10s);

 private:
  ExtOrPort() = default;
  void serve(platform::net::ConnPtr c);

  std::string cookiePath_, cookie_;
  std::mutex mu_;
  ExtOrBehaviour behaviour_;
  ConnHandler afterOkay_;
  base::Chan<ExtOrSession> sessions_{256};
  std::unique_ptr<OrPort> port_;
};

}  // namespace testbed::kelvo
