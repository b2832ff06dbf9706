#include "wendle/client/entry.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>

#include "base/flags.hpp"
#include "base/sync.hpp"
#include "base/thread.hpp"
#include "platform/exec/buffers.hpp"
#include "platform/fs/fs.hpp"
#include "platform/os/os.hpp"
#include "wendle/client/lib/session.hpp"
#include "wendle/common/event/event.hpp"
#include "wendle/common/log/log.hpp"
#include "wendle/common/safelog/safelog.hpp"

namespace wendle::client {
namespace {

// The request as the accept loop logs it: address, user, password and arguments in map form.
std::string requestText(const pt::SocksRequest& r) {
  std::string args = "map[";
  bool first = true;
  // The key max with the values 1 and 2, then url with u, prints as map[max:[1 2] url:[u]].
  for (const auto& [k, vs] : r.args.items()) {
    if (!first) args += ' ';
    first = false;
    args += k + ":[";
    for (std::size_t i = 0; i < vs.size(); ++i) args += (i ? " " : "") + vs[i];
    args += "]";
  }
  args += "]";
  return "&{" + r.Target + " " + r.Username + " " + r.Password + " " + args + "}";
}

// True lets the accept loop try again; false makes it close the listener and end.
bool isTemporary(const base::Error& e) {
  if (e.isTimeout()) return true;
  switch (e.errnum()) {
    case EINTR: case EMFILE: case ENFILE: case ECONNRESET: case ECONNABORTED: case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The SOCKS connections being handled, so that a shutdown can end them.
struct Process {
  std::mutex mu;
  bool shutdown = false;
  std::set<platform::exec::AsyncConnPtr> live;

  bool enter(const platform::exec::AsyncConnPtr& c) {
    std::lock_guard lk(mu);
    if (shutdown) return false;
    live.insert(c);
    return true;
  }
  void leave(const platform::exec::AsyncConnPtr& c) {
    std::lock_guard lk(mu);
    live.erase(c);
  }
  // Closes every SOCKS connection still handled, which ends its relay.
  void stop() {
    std::set<platform::exec::AsyncConnPtr> all;
    {
      std::lock_guard lk(mu);
      shutdown = true;
      all.swap(live);
    }
    for (auto& c : all) {
      log::print("Received shutdown signal");
      (void)c->close();
    }
  }
};

platform::exec::Task<void> connectionHandler(platform::exec::AsyncConnPtr conn, pt::SocksRequest req,
                                             ClientConfig cfg) {
  if (auto st = applySocksArgs(cfg, req.args); !st) {
    (void)co_await pt::socks5Reply(*conn, false);
    log::print(st.error().text());
    co_return;
  }
  auto transport = lib::NewWendleClient(cfg);
  if (!transport) {
    (void)co_await pt::socks5Reply(*conn, false);
    log::print("Failed to start wendle transport:  " + transport.error().text());
    co_return;
  }
  (*transport)->AddWendleEventListener(common::event::NewPtEventLogger());
  if (auto st = co_await pt::socks5Reply(*conn, true); !st) {
    log::print("conn.Grant error: " + st.error().text());
    co_return;
  }
  auto wconn = (*transport)->DialOn(conn->loop());
  if (!wconn) {
    log::print("dial error: " + wconn.error().text());
    co_return;
  }
  co_await copyLoop(conn, *wconn);
  // The relay has closed it; the close delivers what was written before the session goes.
  co_await (*wconn)->closeAndDeliver();
  log::print("Handler ended");
}

// Gives the pages finished connections freed back to the system. A teardown goes on for
// seconds after its handler (peers close on their loop, parked threads leave after two idle
// seconds and hand their caches back), and connections often end in a burst, so the trim waits
// for 10 s without another end (at most a minute after the first), one pending at a time.
struct TrimAfterEnds {
  std::atomic<base::Clock::rep> lastEnd{0};
  std::atomic<bool> pending{false};

  void arm(base::Deadline first) {
    auto due = std::min(base::Deadline(base::Duration(lastEnd.load())) + std::chrono::seconds(10),
                        first + std::chrono::minutes(1));
    auto& loop = platform::exec::Executor::get().loop(0);
    loop.at(due, [this, first, due, &loop] {
      if (base::Deadline(base::Duration(lastEnd.load())) + std::chrono::seconds(10) > due &&
          due < first + std::chrono::minutes(1)) {
        arm(first);  // another connection ended meanwhile
        return;
      }
      pending = false;
      // The loops' spare relay buffers too: an idle client keeps none.
      auto& exec = platform::exec::Executor::get();
      for (std::size_t i = 0; i < exec.size(); ++i) exec.loop(i).post(platform::exec::releaseCachedBuffers);
      ::malloc_trim(0);
      // What the peers free as they finish closing on their loop comes after; once more later.
      loop.after(std::chrono::seconds(30), [] { ::malloc_trim(0); });
    });
  }
};

void trimSoon() {
  static TrimAfterEnds trim;
  auto now = base::Clock::now();
  trim.lastEnd = now.time_since_epoch().count();
  if (!trim.pending.exchange(true)) trim.arm(now);
}

platform::exec::Task<void> handle(platform::exec::AsyncConnPtr conn, ClientConfig cfg,
                                  std::shared_ptr<Process> proc) {
  auto req = co_await pt::socks5Accept(*conn);
  if (!req) {
    // A failed handshake concerns that client only.
    (void)conn->close();
    co_return;
  }
  log::print("SOCKS accepted: " + requestText(*req));
  if (proc->enter(conn)) {
    co_await connectionHandler(conn, std::move(*req), std::move(cfg));
    proc->leave(conn);
  }
  (void)conn->close();
  trimSoon();
}

platform::exec::Task<void> socksAcceptLoop(platform::exec::AsyncListenerPtr ln, ClientConfig cfg,
                                           std::shared_ptr<Process> proc) {
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    auto conn = co_await ln->accept();
    if (!conn) {
      if (isTemporary(conn.error())) {
        // Out of descriptors: back off a little instead of spinning on the same error.
        if (conn.error().errnum() == EMFILE || conn.error().errnum() == ENFILE) {
          pause = std::min<std::chrono::milliseconds>(
              std::max<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(5)),
              std::chrono::seconds(1));
          co_await platform::exec::sleepUntil(base::Clock::now() + pause);
        }
        continue;
      }
      log::print("SOCKS accept error: " + conn.error().text());
      (void)ln->close();
      co_return;
    }
    pause = std::chrono::milliseconds(0);
    (*conn)->loop().spawn(handle(*conn, cfg, proc));
  }
}

// Writes every byte to fd; the log's file output.
base::Status writeFd(int fd, base::ByteSpan b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail(base::Error::os(errno, "write"));
    b = b.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  platform::os::blockSignals({SIGTERM});
  platform::os::ignoreSigpipe();
  // Connections come and go on short-lived threads. With an arena per thread, and large
  // buffers moved from their own mappings into the arenas once the first is freed, what they
  // free is scattered over dozens of arenas and never goes back: resident memory grew by half
  // over a long churn while the bytes in use stayed flat. Two arenas and a fixed mapping
  // threshold keep it where the first minute put it.
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  base::FlagSet fs("wendle-client");
  auto* ice = fs.String("ice", "", "comma-separated list of ICE servers");
  auto* url = fs.String("url", "", "URL of signaling broker");
  auto* front = fs.String("front", "", "front domain");
  auto* ampcache = fs.String("ampcache", "", "URL of AMP cache to use as a proxy for signaling");
  auto* logName = fs.String("log", "", "name of log file");
  auto* logToStateDir =
      fs.Bool("log-to-state-dir", false, "resolve the log file relative to kelvo's pt state dir");
  auto* keepLocal =
      fs.Bool("keep-local-addresses", false, "keep local LAN address ICE candidates");
  auto* unsafeLogging = fs.Bool("unsafe-logging", false, "prevent logs from being scrubbed");
  auto* max = fs.Int("max", 1, "capacity for number of multiplexed WebRTC peers");
  auto* tlsHello = fs.String(
      "tls-fingerprint", "",
      "TLS ClientHello the broker connections present: hellochrome_auto (the default), "
      "hellofirefox_auto, helloios_auto, hellorandomized, another name ossel_lite accepts, or "
      "none for the platform's own TLS");
  auto* oldLogToStateDir = fs.Bool("logToStateDir", false, "use -log-to-state-dir instead");
  auto* oldKeepLocal = fs.Bool("keepLocalAddresses", false, "use -keep-local-addresses instead");
  switch (fs.parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::Outcome::help: return 0;
    case base::FlagSet::Outcome::error: return 2;
    case base::FlagSet::Outcome::ok: break;
  }
  auto brokerHello = platform::tls::parseClientHelloName(*tlsHello, lib::defaultBrokerHello());
  if (!brokerHello) {
    log::print("invalid value for -tls-fingerprint: " + brokerHello.error().text());
    return 2;
  }

  // The log writes to standard error until its output is settled.
  int logFd = -1;
  if (!logName->empty()) {
    std::string stateDir;
    bool toState = *logToStateDir || *oldLogToStateDir;
    if (toState) {
      auto d = pt::MakeStateDir();
      if (!d) {
        log::print(d.error().text());
        return 1;
      }
      stateDir = *d;
    }
    auto fd = platform::fs::openAppend(logFilePath(*logName, stateDir, toState), 0600);
    if (!fd) {
      log::print(fd.error().text());
      return 1;
    }
    logFd = *fd;
  }
  if (logFd < 0) {
    log::discard();
  } else if (*unsafeLogging) {
    log::setOutput([logFd](std::string_view l) { (void)writeFd(logFd, base::asBytes(l)); });
  } else {
    auto scrubber = std::make_shared<common::safelog::LogScrubber>(
        [logFd](base::ByteSpan b) { return writeFd(logFd, b); });
    log::setOutput([scrubber](std::string_view l) { (void)scrubber->Write(l); });
  }

  ClientConfig cfg;
  cfg.BrokerURL = *url;
  cfg.AmpCacheURL = *ampcache;
  cfg.FrontDomain = *front;
  cfg.BrokerHello = *brokerHello;
  cfg.ICEAddresses = splitIceList(*ice);
  cfg.KeepLocalAddresses = *keepLocal || *oldKeepLocal;
  cfg.Max = static_cast<int>(std::clamp<long>(*max, INT32_MIN, INT32_MAX));

  auto info = pt::ClientSetup({"wendle"});
  if (!info) {
    log::print(info.error().text());
    return 1;
  }
  if (info->proxyUrl) {
    pt::ProxyError("proxy is not supported");
    return 1;
  }

  // A client carries one user's connections: two loops serve them, and the threads stay few
  // however many cores the machine has.
  platform::exec::Executor::setProcessSize(2, 2);
  auto& exec = platform::exec::Executor::get();
  auto proc = std::make_shared<Process>();
  std::vector<platform::exec::AsyncListenerPtr> listeners;
  for (const auto& name : info->methodNames) {
    if (name != "wendle") {
      pt::CmethodError(name, "no such method");
      continue;
    }
    auto& loop = exec.next();
    auto ln = platform::exec::listen("tcp", "127.0.0.1:0", loop);
    if (!ln) {
      pt::CmethodError(name, ln.error().text());
      continue;
    }
    log::printf("Started SOCKS listener at {}.", (*ln)->addr().text);
    loop.spawn(socksAcceptLoop(*ln, cfg, proc));
    pt::Cmethod(name, "socks5", (*ln)->addr().text);
    listeners.push_back(*ln);
  }
  pt::CmethodsDone();

  if (platform::os::getenv("KELVO_PT_EXIT_ON_STDIN_CLOSE") == "1") {
    (void)base::spawnDetached([] {
      if (auto st = platform::os::drainUntilEof(0); !st) {
        log::print("reading stdin: " + st.error().text());
      }
      log::print("synthesizing SIGTERM because of stdin close");
      ::kill(::getpid(), SIGTERM);
    });
  }
  platform::os::waitSignal({SIGTERM});

  log::print("stopping wendle");
  for (auto& ln : listeners) (void)ln->close();
  proc->stop();
  log::print("wendle is done.");
  // LOG lines still queued, as long as the daemon reads them at all.
  (void)pt::flushLog(base::deadlineIn(std::chrono::seconds(2)));
  if (logFd >= 0) {
    log::discard();
    ::close(logFd);
  }
  // Tasks still running (dial tasks, transports closing) end with the process, without
  // running destructors under them.
  std::_Exit(0);
}

}  // namespace wendle::client
