/*
 * Plays the daemon's part for a transport program: runs it as a child process, connects through
 * its SOCKS5 listener and takes its connections on the bridge side. In Child, one thread reaps the
 * process and two read its pipes; they publish the exit status, the text and the parsed lines
 * under mu_ and wake callers through cv_. OrPort has an accept thread that either queues
 * connections or gives each one a handler thread, and ExtOrPort builds on it with serve as the
 * handler. serve runs the authentication and command exchange and queues the outcome for accept.
 */
#include "testbed/kelvo/kelvo.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/goquote.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/net/tcp.hpp"
#include "pt/extor_labels.hpp"

namespace testbed::kelvo {

using base::Error;
using base::Result;
using base::Status;
using platform::net::ConnPtr;
using platform::net::TcpAddr;
namespace crypto = platform::crypto;

// ---- environments --------------------------------------------------------------------

Env clientEnv(const std::string& methods, const std::string& stateDir) {
  return {{"KELVO_PT_MANAGED_TRANSPORT_VER", "1"},
          {"KELVO_PT_CLIENT_TRANSPORTS", methods},
          {"KELVO_PT_STATE_LOCATION", stateDir}};
}

Env serverEnv(const std::string& methods, const std::string& bindaddr, const std::string& stateDir,
              const std::optional<TcpAddr>& orport) {
  Env e{{"KELVO_PT_MANAGED_TRANSPORT_VER", "1"},
        {"KELVO_PT_SERVER_TRANSPORTS", methods},
        {"KELVO_PT_SERVER_BINDADDR", bindaddr},
        {"KELVO_PT_STATE_LOCATION", stateDir}};
  if (orport) e["KELVO_PT_ORPORT"] = orport->toString();
  return e;
}

Env operator+(Env a, const Env& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

// ---- the transport process -----------------------------------------------------------

StatusLine parseStatusLine(std::string_view raw) {
  StatusLine l;
  l.raw = std::string(raw);
  // A piece ends at each single blank, so two in a row give an empty argument: "A  B" becomes
  // keyword A with the arguments "" and "B". An empty line gives an empty keyword and no
  // arguments.
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    auto sp = raw.find(' ', start);
    std::string piece(raw.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (first) {
      l.keyword = std::move(piece);
      first = false;
    } else {
      l.args.push_back(std::move(piece));
    }
    if (sp == std::string_view::npos) return l;
    start = sp + 1;
  }
}

std::string ExitStatus::toString() const {
  if (signal) return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  return "exit status " + std::to_string(code);
}

namespace {

// Setting fd to -1 turns a second call into a no-op, so closeStdin may come before the destructor.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error sysError(const char* what) { return Error::os(errno, what); }

}  // namespace

Result<std::unique_ptr<Child>> Child::start(Options opts) {
  // Everything the forked child touches is prepared here: after fork only async-signal-safe
  // calls are allowed.
  std::vector<std::string> envText;
  for (const auto& [k, v] : opts.env) envText.push_back(k + "=" + v);
  // Both arrays point into the strings of opts and envText. envText is filled completely first,
  // because a growing vector would move its strings and leave the pointers behind.
  std::vector<char*> argv, envp;
  argv.push_back(opts.program.data());
  for (auto& a : opts.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec is set as the pipes are made, so a program started by another thread at the same
  // moment does not inherit an end and hold the pipe open. The copies that dup2 makes lack the
  // flag and survive exec.
  int in[2], out[2], err[2], status[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::fail(sysError("pipe2"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return base::fail(sysError("pipe2"));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return base::fail(sysError("pipe2"));
  }
  if (::pipe2(status, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    return base::fail(sysError("pipe2"));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The test process blocks signals in its threads and ignores others; the program must
    // start with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after prctl. If it ended before that, the
    // child already has another parent, the pids differ and the child exits by itself.
    if (::getppid() != parent) ::_exit(127);
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. The errno goes through the status pipe; a successful exec
    // closes the write end instead, and the parent reads end of file.
    int e = errno;
    (void)!::write(status[1], &e, sizeof e);
    ::_exit(127);
  }
  int forkErr = errno;
  // The parent has to drop the child's ends: with status[1] open the read below would not end, and
  // with out[1] or err[1] open the readers would not see end of file. The errno of fork is saved
  // first because close may change it.
  for (int fd : {in[0], out[1], err[1], status[1]}) ::close(fd);
  if (pid < 0) {
    for (int fd : {in[1], out[0], err[0], status[0]}) ::close(fd);
    return base::fail(Error::os(forkErr, "fork"));
  }
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);

  std::unique_ptr<Child> c(new Child);
  c->pid_ = pid;
  c->stdin_ = in[1];
  if (::pipe2(c->stopPipe_, O_CLOEXEC) != 0) {
    c->stopPipe_[0] = c->stopPipe_[1] = -1;
  }
  Child* self = c.get();
  c->reaper_ = TRY(base::spawn([self] {
    int st = 0;
    // Waits without holding mu_, so the other methods keep working while the program runs.
    while (::waitpid(self->pid_, &st, 0) < 0 && errno == EINTR) {
    }
    ExitStatus es;
    if (WIFEXITED(st)) es.code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) es.signal = WTERMSIG(st);
    std::lock_guard lk(self->mu_);
    self->exit_ = es;
    self->cv_.notify_all();
  }));
  int outFd = out[0], errFd = err[0];
  c->outReader_ = TRY(base::spawn([self, outFd] { self->readLoop(outFd, true); }));
  c->errReader_ = TRY(base::spawn([self, errFd] { self->readLoop(errFd, false); }));
  // A failed exec is reported only after the threads have started: returning destroys c, and it is
  // these threads that reap the process and close the output pipes.
  if (n == sizeof execErr) {
    return base::fail(Error::os(execErr, "exec " + opts.program));
  }
  return c;
}

void Child::readLoop(int fd, bool isStdout) {
  char buf[4096];
  for (;;) {
    if (isStdout) {
      std::unique_lock lk(mu_);
      // While stdout is paused the pipe fills up, and the program's own writes may come to block.
      // stopping_ ends the pause so that the destructor can join this thread.
      cv_.wait(lk, [&] { return !outPaused_ || stopping_; });
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // Both readers watch the stop pipe and neither reads from it, so the single byte from the
    // destructor wakes them both. Output still in the pipe at that point is dropped.
    int r = ::poll(p, stopPipe_[0] >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    if (!isStdout) {
      err_.append(buf, static_cast<std::size_t>(n));
      // No notify for stderr, since no wait on cv_ depends on err_.
      continue;
    }
    out_.append(buf, static_cast<std::size_t>(n));
    partial_.append(buf, static_cast<std::size_t>(n));
    // A read may end inside a line: "CMETHODS DO" stays in partial_ until "NE" and the newline
    // arrive, and then makes one entry. Text without a final newline shows in out_ but never
    // becomes a StatusLine.
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      lines_.push_back(parseStatusLine(std::string_view(partial_).substr(0, nl)));
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lk(mu_);
  (isStdout ? outClosed_ : errClosed_) = true;
  cv_.notify_all();
}

// Takes effect before the reader's next read: a read under way still completes.
void Child::pauseStdout() {
  std::lock_guard lk(mu_);
  outPaused_ = true;
}

void Child::resumeStdout() {
  std::lock_guard lk(mu_);
  outPaused_ = false;
  cv_.notify_all();
}

Child::~Child() {
  {
    std::lock_guard lk(mu_);
    // The kill comes before the join, which would otherwise last as long as the program runs.
    if (!exit_) ::kill(pid_, SIGKILL);
  }
  reaper_.join();
  {
    std::lock_guard lk(mu_);
    // A descendant of the program may still hold stdout or stderr open, so the readers cannot
    // count on end of file. stopping_ frees a paused reader, and the byte below frees one blocked
    // in poll.
    stopping_ = true;
    cv_.notify_all();
  }
  if (stopPipe_[1] >= 0) (void)!::write(stopPipe_[1], "x", 1);
  outReader_.join();
  errReader_.join();
  closeFd(stdin_);
  closeFd(stopPipe_[0]);
  closeFd(stopPipe_[1]);
}

Result<StatusLine> Child::nextLine(base::Duration timeout) {
  std::unique_lock lk(mu_);
  bool ready = cv_.wait_for(lk, timeout, [&] { return next_ < lines_.size() || outClosed_; });
  // Comes before the two failures, so lines already collected are still handed out after stdout
  // has closed.
  if (next_ < lines_.size()) return lines_[next_++];
  if (!ready) return base::fail(Error("timed out waiting for a status line", base::ErrorKind::timeout));
  return base::fail(Error("stdout closed; stderr: " + err_, base::ErrorKind::eof));
}

Result<StatusLine> Child::waitFor(std::string_view text, base::Duration timeout) {
  auto deadline = base::Clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    while (next_ < lines_.size()) {
      const StatusLine& l = lines_[next_++];
      // The test for a blank keeps "SMETHOD zarn4" from matching a line that begins with "SMETHOD
      // zarn42". Lines passed over count as read, so successive calls must ask in the order of the
      // output.
      if (l.raw == text || (l.raw.starts_with(text) && l.raw[text.size()] == ' ')) return l;
    }
    // A timeout counts only if no unread line is left, so a line that arrives right at the
    // deadline is still compared. Other wake-ups go round again with the same deadline.
    std::string why;
    if (outClosed_) {
      why = "stdout closed";
    } else if (cv_.wait_until(lk, deadline) == std::cv_status::timeout &&
               next_ == lines_.size()) {
      why = "timed out";
    } else {
      continue;
    }
    std::string seen;
    for (const auto& l : lines_) seen += "\n  " + l.raw;
    return base::fail(Error(why + " waiting for " + base::quote(text) + "; lines:" + seen +
                                "\nstderr:\n" + err_,
                            outClosed_ ? base::ErrorKind::eof : base::ErrorKind::timeout));
  }
}

std::vector<StatusLine> Child::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}
std::string Child::stdoutText() const {
  std::lock_guard lk(mu_);
  return out_;
}
std::string Child::stderrText() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool Child::waitStdoutClosed(base::Duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return outClosed_; });
}

Status Child::signal(int sig) {
  std::lock_guard lk(mu_);
  if (exit_) return base::fail("process already exited: " + exit_->toString());
  if (::kill(pid_, sig) != 0) return base::fail(sysError("kill"));
  return {};
}

base::Status Child::writeStdin(std::string_view text) {
  int fd;
  {
    std::lock_guard lk(mu_);
    // The lock covers only the copy of the descriptor. The write may block until the program
    // reads, and meanwhile the reader threads need mu_ to drain its output.
    fd = stdin_;
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail(base::Error::os(errno, "write"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::closeStdin() {
  std::lock_guard lk(mu_);
  closeFd(stdin_);
}

Result<ExitStatus> Child::wait(base::Duration timeout) {
  // Both waits below share this end time, but only a missing exit status fails the call.
  const auto until = base::Clock::now() + timeout;
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, until, [&] { return exit_.has_value(); })) {
    return base::fail(Error("timed out waiting for the process to exit; stderr:\n" + err_,
                            base::ErrorKind::timeout));
  }
  // The readers may still hold the last bytes; a descendant that keeps a pipe open only
  // costs the rest of the time limit.
  cv_.wait_until(lk, until, [&] { return outClosed_ && errClosed_; });
  return *exit_;
}

// ---- SOCKS5 client -------------------------------------------------------------------

namespace {

Status readN(platform::net::Conn& c, base::Bytes& buf, std::size_t n) {
  buf.resize(n);
  return platform::net::readFull(c, buf);
}

}  // namespace

Result<SocksResult> socks5Connect(std::string_view proxy, std::string_view target,
                                  std::string_view args, base::Duration timeout) {
  auto deadline = base::deadlineIn(timeout);
  TcpAddr proxyAddr = TRY(platform::net::parseTcpAddr(proxy));
  ConnPtr c = TRY(platform::net::dialTcp(proxyAddr, deadline));
  // The handshake runs in a lambda so that a failure at any step comes back to one place, where
  // the connection is closed.
  auto run = [&]() -> Result<std::uint8_t> {
    TRY(c->setDeadline(deadline));
    bool auth = !args.empty();
    std::uint8_t method = auth ? 0x02 : 0x00;
    base::Bytes msg = {0x05, 0x01, method};
    TRY(c->write(msg));
    base::Bytes in;
    TRY(readN(*c, in, 2));
    if (in[0] != 0x05 || in[1] != method) {
      return base::fail(Error::protocol("SOCKS server refused the method"));
    }
    if (auth) {
      // The username holds up to 255 bytes of the arguments, the password the rest; a
      // password cannot be empty, so a lone NUL stands for none.
      if (args.size() > 510) return base::fail("SOCKS arguments longer than 510 bytes");
      // 300 bytes of arguments become 255 of username and 45 of password; 20 bytes become a
      // username of 20 and the lone NUL.
      std::string_view user = args.substr(0, 255), pass = args.substr(user.size());
      if (pass.empty()) pass = std::string_view("\0", 1);
      base::ByteWriter w;
      w.u8(0x01).u8(static_cast<std::uint8_t>(user.size())).text(user);
      w.u8(static_cast<std::uint8_t>(pass.size())).text(pass);
      TRY(c->write(w.data()));
      TRY(readN(*c, in, 2));
      if (in[1] != 0x00) return base::fail(Error::protocol("SOCKS authentication rejected"));
    }
    auto hp = TRY(platform::net::splitHostPort(target));
    std::uint16_t port = TRY(platform::net::parsePort(hp.port));
    base::ByteWriter w;
    w.u8(0x05).u8(0x01).u8(0x00);
    if (auto ip = platform::net::IpAddr::parse(hp.host); ip && ip->isV4()) {
      w.u8(0x01).bytes(base::ByteSpan(ip->bytes4(), 4));
    } else if (ip) {
      w.u8(0x04).bytes(ip->bytes16());
    } else {
      // The name goes to the proxy unresolved, and its length has to fit into the single byte sent
      // before it.
      if (hp.host.empty() || hp.host.size() > 255) return base::fail("bad SOCKS target host");
      w.u8(0x03).u8(static_cast<std::uint8_t>(hp.host.size())).text(hp.host);
    }
    w.u16be(port);
    TRY(c->write(w.data()));
    TRY(readN(*c, in, 4));
    std::uint8_t reply = in[1];
    std::size_t addrLen = in[3] == 0x01 ? 4 : in[3] == 0x04 ? 16 : 0;
    if (in[3] == 0x03) {
      TRY(readN(*c, in, 1));
      addrLen = in[0];
    } else if (addrLen == 0) {
      return base::fail(Error::protocol("SOCKS reply with unknown address type"));
    }
    // The bound address and its two port bytes are read only to be dropped; left in the
    // connection, they would appear in front of the target's data.
    TRY(readN(*c, in, addrLen + 2));
    TRY(c->setDeadline(base::kNoDeadline));
    return reply;
  };
  auto reply = run();
  if (!reply) {
    (void)c->close();
    return base::fail(reply.error());
  }
  return SocksResult{*reply, c};
}

// ---- OR port -------------------------------------------------------------------------

Result<std::unique_ptr<OrPort>> OrPort::start(ConnHandler handler) {
  std::unique_ptr<OrPort> p(new OrPort);
  p->ln_ = TRY(platform::net::listenTcp(TcpAddr{platform::net::IpAddr::v4(127, 0, 0, 1), 0}));
  // Port 0 lets the system choose a port, so the real address is read back from the listener.
  p->addr_ = TRY(platform::net::parseTcpAddr(p->ln_->addr().text));
  // Must be set before the accept thread starts, which reads handler_ without a lock.
  p->handler_ = std::move(handler);
  OrPort* self = p.get();
  p->acceptor_ = TRY(base::spawn([self] { self->acceptLoop(); }));
  return p;
}

Result<std::unique_ptr<OrPort>> OrPort::echo() {
  return start([](ConnPtr c) {
    std::array<std::uint8_t, 32 * 1024> buf;
    for (;;) {
      auto n = c->read(buf);
      if (!n || !c->write(base::ByteSpan(buf.data(), *n))) break;
    }
    (void)c->close();
  });
}

void OrPort::acceptLoop() {
  for (;;) {
    auto c = ln_->accept();
    if (!c) {
      if (c.error().is(base::ErrorKind::closed)) return;
      continue;  // EMFILE and the like: the listener stays
    }
    if (!handler_) {
      if (!queue_.trySend(*c)) (void)(*c)->close();
      continue;
    }
    std::lock_guard lk(mu_);
    // Joins finished workers so that ended threads do not pile up. The join is short, because
    // setting done is the last step of a worker.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // The flag lives outside the Worker because workers_ moves its entries as it grows, while the
    // thread still needs a fixed place to write to.
    auto done = std::make_shared<std::atomic<bool>>(false);
    ConnPtr conn = *c;
    auto t = base::spawn([this, conn, done] {
      handler_(conn);
      done->store(true);
    });
    if (!t) {
      (void)conn->close();
      continue;
    }
    workers_.push_back({conn, done, std::move(*t)});
  }
}

OrPort::~OrPort() {
  (void)ln_->close();
  // Once the accept thread has ended no worker can be added, so the swap below takes the complete
  // list.
  acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  // All connections are closed before the first join, since a handler may be blocked on its
  // connection until then.
  for (auto& w : workers) (void)w.conn->close();
  for (auto& w : workers) w.thread.join();
  queue_.close();
  while (auto c = queue_.tryRecv()) (void)(*c)->close();
}

Result<ConnPtr> OrPort::accept(base::Duration timeout) {
  std::optional<ConnPtr> c;
  switch (queue_.recvFor(c, timeout, {})) {
    case base::RecvStatus::ok:
      return *c;
    case base::RecvStatus::timeout:
      return base::fail(Error("timed out waiting for an OR port connection", base::ErrorKind::timeout));
    default:
      return base::fail(Error::closed());
  }
}

// ---- Extended OR port ----------------------------------------------------------------

Result<std::string> writeCookieFile(const std::string& path) {
  std::string cookie(pt::extor::kCookieSize, '\0');
  crypto::randomBytes(base::MutByteSpan(reinterpret_cast<std::uint8_t*>(cookie.data()), cookie.size()));
  TRY(platform::fs::writeFileAtomic(path, std::string(pt::extor::kCookieHeader) + cookie, 0600));
  // The caller gets the cookie without the header; serve uses it in this form as the HMAC key.
  return cookie;
}

Result<std::unique_ptr<ExtOrPort>> ExtOrPort::start(const std::string& cookiePath,
                                                     ExtOrBehaviour behaviour,
                                                     ConnHandler afterOkay) {
  std::unique_ptr<ExtOrPort> p(new ExtOrPort);
  p->cookiePath_ = cookiePath;
  p->cookie_ = TRY(writeCookieFile(cookiePath));
  p->behaviour_ = std::move(behaviour);
  p->afterOkay_ = std::move(afterOkay);
  ExtOrPort* self = p.get();
  // Comes last, because a connection may arrive as soon as the port listens, and serve then uses
  // the cookie, the behaviour and the handler.
  p->port_ = TRY(OrPort::start([self](ConnPtr c) { self->serve(std::move(c)); }));
  return p;
}

ExtOrPort::~ExtOrPort() {
  port_.reset();  // joins every serving thread before the members they use go
  sessions_.close();
}

void ExtOrPort::setBehaviour(ExtOrBehaviour b) {
  std::lock_guard lk(mu_);
  // serve copies the behaviour at its start, so a change reaches later connections but not an
  // exchange under way.
  behaviour_ = std::move(b);
}

Env ExtOrPort::env() const {
  return {{"KELVO_PT_EXTENDED_SERVER_PORT", addr().toString()},
          {"KELVO_PT_AUTH_COOKIE_FILE", cookiePath_}};
}

Result<ExtOrSession> ExtOrPort::accept(base::Duration timeout) {
  std::optional<ExtOrSession> s;
  switch (sessions_.recvFor(s, timeout, {})) {
    case base::RecvStatus::ok:
      return std::move(*s);
    case base::RecvStatus::timeout:
      return base::fail(Error("timed out waiting for an Extended OR connection", base::ErrorKind::timeout));
    default:
      return base::fail(Error::closed());
  }
}

void ExtOrPort::serve(ConnPtr c) {
  ExtOrBehaviour b;
  {
    std::lock_guard lk(mu_);
    b = behaviour_;
  }
  ExtOrSession s;
  // Both hashes cover the label, the client nonce and the server nonce in this order, with the
  // cookie as key; only the label differs between the two directions.
  auto hmac = [&](std::string_view label, base::ByteSpan cn, base::ByteSpan sn) {
    crypto::HmacSha256 h(base::asBytes(cookie_));
    h.update(base::asBytes(label)).update(cn).update(sn);
    return h.final();
  };
  // An early return in this lambda becomes the session's result, so accept also reports exchanges
  // that failed.
  s.result = [&]() -> Status {
    TRY(c->setDeadline(base::deadlineIn(10s)));
    TRY(c->write(base::asBytes(b.authTypes)));
    base::Bytes in;
    TRY(readN(*c, in, 1 + 32));
    if (in[0] != 0x01) return base::fail("client chose auth type " + std::to_string(in[0]));
    base::Bytes clientNonce(in.begin() + 1, in.end());
    std::array<std::uint8_t, 32> serverNonce;
    crypto::randomBytes(serverNonce);
    auto serverHash = hmac(pt::extor::kServerToClientLabel, clientNonce, serverNonce);
    if (b.badServerHash) serverHash[0] ^= 1;
    base::ByteWriter w;
    w.bytes(serverHash).bytes(serverNonce);
    TRY(c->write(w.data()));
    TRY(readN(*c, in, 32));
    auto expected = hmac(pt::extor::kClientToServerLabel, clientNonce, serverNonce);
    bool ok = crypto::ctEqual(expected, in);
    std::uint8_t verdict = ok ? 1 : 0;
    // Sent before the failure is returned, so a client with a wrong hash is told 0 before the
    // connection closes.
    TRY(c->write(base::ByteSpan(&verdict, 1)));
    if (!ok) return base::fail("client hash mismatch");
    for (int i = 0;; ++i) {
      // The closing command 0x0000 must be among the first 64, which stops a client that never
      // sends it.
      if (i == 64) return base::fail("too many commands");
      TRY(readN(*c, in, 4));
      // A command is a big-endian code and length, then the body: 00 02 00 05 followed by the five
      // letters zarn4 sets transport to "zarn4". Codes not tested below are only recorded, and a
      // repeated one overwrites the earlier value.
      std::uint16_t code = base::getU16be(in.data()), len = base::getU16be(in.data() + 2);
      TRY(readN(*c, in, len));
      s.commands.push_back(code);
      std::string body(in.begin(), in.end());
      if (code == 0x0001) s.userAddr = body;
      if (code == 0x0002) s.transport = body;
      if (code == 0x0000) break;
    }
    base::ByteWriter reply;
    reply.u16be(b.answer).u16be(0);
    TRY(c->write(reply.data()));
    TRY(c->setDeadline(base::kNoDeadline));
    // The client has received the configured answer by now; one other than 0x1000 still makes the
    // session a failed one, and its connection is closed below.
    if (b.answer != 0x1000) return base::fail("answered " + std::to_string(b.answer));
    return {};
  }();
  bool okay = s.result.has_value();
  if (okay && !afterOkay_) s.conn = c;
  if (!okay) (void)c->close();
  (void)sessions_.trySend(std::move(s));
  // Runs after the session is queued, so accept can return it while the handler is still moving
  // data on this thread.
  if (okay && afterOkay_) afterOkay_(c);
}

}  // namespace testbed::kelvo
