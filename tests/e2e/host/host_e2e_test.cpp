// zarn4proxy as the daemon runs it: status lines, exit statuses, signals, stdin, the death
// of the parent, the log file, upstream proxies and both sides carrying bytes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "base/thread.hpp"
#include "platform/fs/fs.hpp"
#include "platform/net/tcp.hpp"
#include "testbed/kelvo/checks.hpp"
#include "testbed/kelvo/kelvo.hpp"
#include "testbed/passthrough/passthrough.hpp"
#include "tests/zarn4/zarn4proxy/peers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testbed::kelvo;
using platform::net::ConnPtr;

// The two paths below are built from this one, which works because variables of one file are
// initialised in the order they are written.
const std::string kBin = PROJECT_BINARY_DIR "/bin/";
const std::string kProd = kBin + "zarn4proxy";
const std::string kPass = kBin + "zarn4proxy-passthrough";

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string and not a literal.
    std::string t = "/tmp/zarn4-host-e2e-XXXXXX";
    path = mkdtemp(t.data()) ? t : "";
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string sub(const std::string& name) const { return path + "/" + name; }
};

// Returns null after a failed start, which is recorded without ending the test, so callers assert
// on the result before they use it.
std::unique_ptr<Child> start(const std::string& program, Env env, std::vector<std::string> args = {}) {
  auto c = Child::start({program, std::move(args), std::move(env)});
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

// Descriptors and threads of a process, to see that failed connections leave nothing behind.
struct Footprint {
  std::size_t fds = 0, threads = 0;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};
Footprint footprint(pid_t pid) { return {openFds(pid), threadCount(pid)}; }
// Handlers end a moment after their client sees the answer: wait for the count to come back.
bool settlesTo(pid_t pid, Footprint want) {
  // The counts must match exactly: neither a leftover descriptor nor a missing thread is accepted.
  return eventually([&] { return footprint(pid) == want; }, 5s);
}

std::string logOf(const std::string& stateDir) {
  // A missing or unreadable file reads as empty, so polling can begin before the program has
  // created its log.
  return platform::fs::readFile(stateDir + "/zarn4proxy.log").value_or("");
}

// Waits until the log file contains text, at most 5 seconds.
bool waitLog(const std::string& stateDir, const std::string& text) {
  auto until = base::deadlineIn(5s);
  // The rounds and the deadline both bound the loop: 1000 waits of 5 ms make 5 seconds, and the
  // deadline cuts in when the reads themselves take long.
  for (int i = 0; i < 1000 && base::Clock::now() < until; ++i) {
    if (logOf(stateDir).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Waits until standard error contains text, at most 5 seconds: it is read on a thread of its own.
bool waitStderr(Child& c, const std::string& text) {
  auto until = base::deadlineIn(5s);
  for (int i = 0; i < 1000 && base::Clock::now() < until; ++i) {
    if (c.stderrText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The process is still running after a short grace period.
bool stillRunning(Child& c) { return !c.wait(300ms).has_value(); }

TEST(HostExit, StatusTable) {
  TempDir tmp;
  // A directory where the log file should go, so it cannot be opened.
  std::filesystem::create_directories(tmp.sub("badlog/zarn4proxy.log"));
  // The expected codes tell the failures apart: 2 for a flag error, 1 for a set-up that fails, and
  // 255 when none of the requested transports got a listener. Version and help end with 0 and need
  // no environment.
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    Env env;
    int code;
    std::string out;     // exact standard output
    std::string errHas;  // substring of standard error (fatal messages after the log set-up go
                         // to the log file, which is off here)
  } cases[] = {
      {"version without environment", kProd, {"-version"}, {}, 0, "zarn4proxy-0.0.12\n", ""},
      {"help", kProd, {"--help"}, {}, 0, "", "-logLevel"},
      {"flag syntax error", kProd, {"-nosuchflag"}, {}, 2, "", "-enableLogging"},
      {"invalid log level", kProd, {"-logLevel", "trace"}, clientEnv("x", tmp.sub("s")), 1, "",
       "[ERROR]: zarn4proxy - failed to set log level: invalid log level 'trace'"},
      {"both modes", kProd, {}, clientEnv("x", tmp.sub("s")) + Env{{"KELVO_PT_SERVER_TRANSPORTS", "y"}}, 1,
       "ENV-ERROR KELVO_PT_[CLIENT,SERVER]_TRANSPORTS both set\n", "[ERROR]: zarn4proxy - must be run as a managed transport"},
      {"neither mode", kProd, {}, {{"KELVO_PT_MANAGED_TRANSPORT_VER", "1"}}, 1, "", "must be run as a managed transport"},
      {"no state location", kPass, {}, {{"KELVO_PT_CLIENT_TRANSPORTS", "passthrough"}}, 1,
       "ENV-ERROR no KELVO_PT_STATE_LOCATION environment variable\n", "No state directory"},
      {"log file not openable", kPass, {"-enableLogging"}, clientEnv("passthrough", tmp.sub("badlog")), 1, "",
       "failed to initialize logging"},
      {"library set-up failure", kPass, {}, {{"KELVO_PT_CLIENT_TRANSPORTS", "passthrough"}, {"KELVO_PT_STATE_LOCATION", tmp.sub("s")}},
       1, "ENV-ERROR no KELVO_PT_MANAGED_TRANSPORT_VER environment variable\n", ""},
      {"proxy refused", kPass, {}, clientEnv("passthrough", tmp.sub("s")) + Env{{"KELVO_PT_PROXY", "ftp://127.0.0.1:21"}}, 1,
       "VERSION 1\nPROXY-ERROR proxy URI has invalid scheme: ftp\n", ""},
      {"proxy refused by the library", kPass, {}, clientEnv("passthrough", tmp.sub("s")) + Env{{"KELVO_PT_PROXY", "socks5://127.0.0.1:"}},
       1, "VERSION 1\n", ""},
      {"no client listener", kPass, {}, clientEnv("nosuch", tmp.sub("s")), 255,
       "VERSION 1\nCMETHOD-ERROR nosuch no such transport is supported\nCMETHODS DONE\n", ""},
      {"no server listener", kPass, {}, serverEnv("clientonly", "clientonly-127.0.0.1:0", tmp.sub("s"), platform::net::TcpAddr{platform::net::IpAddr::v4(127, 0, 0, 1), 9}),
       255, "VERSION 1\nSMETHOD-ERROR clientonly server not supported\nSMETHODS DONE\n", ""},
  };
  for (auto& c : cases) {
    auto child = start(c.program, c.env, c.args);
    ASSERT_TRUE(child) << c.name;
    auto st = child->wait(10s);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_EQ(st->code, c.code) << c.name << " " << st->toString() << "\n" << child->stderrText();
    // The output has to be complete before it is compared as a whole, and the exit of the process
    // alone does not show that the reader has caught up.
    EXPECT_TRUE(child->waitStdoutClosed(5s)) << c.name;
    EXPECT_EQ(child->stdoutText(), c.out) << c.name;
    EXPECT_TRUE(waitStderr(*child, c.errHas)) << c.name << ": " << child->stderrText();
  }
}

// A bridge-side process in front of an echoing OR port, and a client-side process.
class Pair : public ::testing::Test {
 protected:
  // Starts the echoing OR port first, because its address goes into the server's environment. The
  // status lines are then read strictly in order: the version, one line for each of the two
  // requested transports, and the end mark. Returning after "SMETHODS DONE" means that the
  // listener is up and bridgeAddr_ can be dialled.
  void startServer(std::vector<std::string> args = {"-enableLogging", "-logLevel", "INFO"}, Env extra = {}) {
    auto e = OrPort::echo();
    ASSERT_TRUE(e);
    orport_ = std::move(*e);
    server_ = start(kPass, serverEnv("passthrough,clientonly", "passthrough-127.0.0.1:0,clientonly-127.0.0.1:0",
                                     tmp_.sub("server"), orport_->addr()) + extra, args);
    ASSERT_TRUE(server_);
    auto v = server_->nextLine();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->raw, "VERSION 1");
    auto sm = server_->nextLine();
    ASSERT_TRUE(sm);
    ASSERT_EQ(sm->keyword, "SMETHOD") << sm->raw;
    ASSERT_EQ(sm->args.size(), 3u);
    EXPECT_EQ(sm->args[0], "passthrough");
    // The "=" inside the value of cert is escaped with a backslash, which the C++ literal doubles;
    // the "=" after each key is not.
    EXPECT_EQ(sm->args[2], "ARGS:cert=a\\=b,iat-mode=0");
    EXPECT_NE(sm->args[1], "127.0.0.1:0");  // the port actually bound
    // Port 0 was requested, so the address to dial is known from this line alone; connect() passes
    // it to the client as the destination.
    bridgeAddr_ = sm->args[1];
    EXPECT_EQ(server_->nextLine()->raw, "SMETHOD-ERROR clientonly server not supported");
    EXPECT_EQ(server_->nextLine()->raw, "SMETHODS DONE");
  }
  // Requests an unknown transport between two known ones, which shows that one error does not stop
  // the listeners after it. With an upstream proxy configured, the caller sets expectProxyDone,
  // since "PROXY DONE" then comes between the version and the first listener line.
  void startClient(Env extra = {}, std::vector<std::string> args = {"-enableLogging", "-logLevel", "INFO"},
                   bool expectProxyDone = false) {
    client_ = start(kPass, clientEnv("passthrough,nosuch,passthrough2", tmp_.sub("client")) + extra, args);
    ASSERT_TRUE(client_);
    EXPECT_EQ(client_->nextLine()->raw, "VERSION 1");
    if (expectProxyDone) {
      EXPECT_EQ(client_->nextLine()->raw, "PROXY DONE");
    }
    auto cm = client_->nextLine();
    ASSERT_TRUE(cm);
    ASSERT_EQ(cm->args.size(), 3u) << cm->raw;
    EXPECT_EQ(cm->keyword + " " + cm->args[0] + " " + cm->args[1], "CMETHOD passthrough socks5");
    EXPECT_TRUE(cm->args[2].starts_with("127.0.0.1:"));
    // Later connections go to the first listener; of the second, just the form of its line is
    // checked.
    socksAddr_ = cm->args[2];
    EXPECT_EQ(client_->nextLine()->raw, "CMETHOD-ERROR nosuch no such transport is supported");
    EXPECT_TRUE(client_->nextLine()->raw.starts_with("CMETHOD passthrough2 socks5 127.0.0.1:"));
    EXPECT_EQ(client_->nextLine()->raw, "CMETHODS DONE");
  }
  // Needs startServer() and startClient() to have run, as it uses the addresses they stored. The
  // result is null when the SOCKS exchange itself failed; another reply code fails the test but
  // still returns the connection.
  ConnPtr connect() {
    auto r = socks5Connect(socksAddr_, bridgeAddr_, "cert=x;iat-mode=0");
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return nullptr;
    EXPECT_EQ(r->reply, 0x00);
    return r->conn;
  }
  // Sends n pseudo-random bytes and expects the same bytes back. The generator is seeded with n,
  // so a failing length gives the same data on the next run.
  static void expectEcho(platform::net::Conn& c, std::size_t n) {
    base::Bytes data(n);
    std::mt19937 rng(static_cast<unsigned>(n));
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Writing gets its own thread because the echo comes back while data is still going out. One
    // thread that wrote 4 MiB before reading could fill the buffers in both directions, and then
    // both ends would block.
    base::Thread writer = base::spawn([&] { ASSERT_TRUE(c.write(data)); }).value();
    base::Bytes got(n);
    ASSERT_TRUE(platform::net::readFull(c, got));
    writer.join();
    EXPECT_TRUE(got == data);
  }
  static void expectExit(Child& c, int code, base::Duration within = 5s) {
    auto st = c.wait(within);
    ASSERT_TRUE(st) << "still running";
    EXPECT_EQ(st->code, code) << st->toString();
  }

  // Declared first and so destroyed last: the processes and the OR port are released before the
  // directory with their state and logs is removed.
  TempDir tmp_;
  std::unique_ptr<OrPort> orport_;
  std::unique_ptr<Child> server_, client_;
  std::string bridgeAddr_, socksAddr_;
};

TEST_F(Pair, BytesCrossBothSidesAndTheLogsScrubAddresses) {
  startServer();
  startClient();
  auto c = connect();
  ASSERT_TRUE(c);
  expectEcho(*c, 4 << 20);
  ASSERT_TRUE(c->close());
  // Wait for this line before sending the signals; it is one of those checked below, and the exit
  // could otherwise come before it is written.
  ASSERT_TRUE(waitLog(tmp_.sub("client"), "closed connection"));
  ASSERT_TRUE(server_->signal(SIGTERM));
  ASSERT_TRUE(client_->signal(SIGTERM));
  // Both processes have to end before the logs are read, or the "terminated" line might still be
  // missing.
  expectExit(*server_, 0);
  expectExit(*client_, 0);

  const std::string clog = logOf(tmp_.sub("client")), slog = logOf(tmp_.sub("server"));
  for (const char* want : {"[NOTICE]: zarn4proxy-0.0.12 - launched",
                           "[INFO]: zarn4proxy-passthrough - initializing client transport listeners",
                           "[INFO]: passthrough - registered listener: 127.0.0.1:",
                           "[INFO]: zarn4proxy-passthrough - accepting connections",
                           "[INFO]: passthrough([scrubbed]:", "- closed connection",
                           "[NOTICE]: zarn4proxy-passthrough - terminated"}) {
    EXPECT_NE(clog.find(want), std::string::npos) << want << "\n" << clog;
  }
  // The server's listener address is scrubbed with its port kept, while the client's loopback
  // listener above is logged in full.
  EXPECT_NE(slog.find("[INFO]: passthrough - registered listener: [scrubbed]:"), std::string::npos) << slog;
  EXPECT_NE(slog.find(") - new connection"), std::string::npos) << slog;
  EXPECT_EQ(slog.find("127.0.0.1"), std::string::npos) << slog;
  // The mask drops the file type, so this asks for exactly mode 0600: the owner may read and
  // write, and no one else has access.
  EXPECT_EQ(std::filesystem::status(tmp_.sub("client/zarn4proxy.log")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(Pair, LogLevelsAndDisabledLogging) {
  startServer({});  // no -enableLogging
  startClient({}, {"-enableLogging"});  // level ERROR
  auto c = connect();
  ASSERT_TRUE(c);
  expectEcho(*c, 1000);
  ASSERT_TRUE(c->close());
  ASSERT_TRUE(server_->signal(SIGTERM));
  ASSERT_TRUE(client_->signal(SIGTERM));
  expectExit(*server_, 0);
  expectExit(*client_, 0);
  // Without logging no file appears, but the state directory is still created.
  EXPECT_FALSE(platform::fs::exists(tmp_.sub("server/zarn4proxy.log")));
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.sub("server")));
  const std::string clog = logOf(tmp_.sub("client"));
  // Notices are written even at level ERROR, while the INFO lines are filtered out.
  EXPECT_NE(clog.find("[NOTICE]: zarn4proxy-0.0.12 - launched"), std::string::npos) << clog;
  EXPECT_NE(clog.find("[NOTICE]: zarn4proxy-passthrough - terminated"), std::string::npos) << clog;
  EXPECT_EQ(clog.find("[INFO]"), std::string::npos) << clog;
  EXPECT_EQ(server_->stderrText(), "");
}

TEST_F(Pair, SocksFailuresReachTheClient) {
  startServer();
  startClient();
  // Taken once the listeners are up and before the first connection, so any later surplus belongs
  // to the failed connections.
  const Footprint before = footprint(client_->pid());
  auto rejected = socks5Connect(socksAddr_, bridgeAddr_, "reject=1");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->reply, 0x01);
  // Binding a free port and closing it again gives an address where nothing listens, so the
  // client's dial is refused at once instead of timing out.
  auto closed = platform::net::listen("tcp", "127.0.0.1:0");
  const std::string refusedAddr = (*closed)->addr().text;
  (void)(*closed)->close();
  auto refused = socks5Connect(socksAddr_, refusedAddr, "");
  ASSERT_TRUE(refused);
  // A refused dial gets its own SOCKS reply, 5, while rejected arguments give the general failure,
  // 1.
  EXPECT_EQ(refused->reply, 0x05);
  EXPECT_TRUE(waitLog(tmp_.sub("client"), "invalid arguments: argument reject is set"));
  EXPECT_TRUE(waitLog(tmp_.sub("client"), "outgoing connection failed: dial: connect: connection refused"));
  (void)rejected->conn->close();
  (void)refused->conn->close();
  // The test's own ends are closed by now, so descriptors or threads that remain in the client
  // would be leaks.
  EXPECT_TRUE(settlesTo(client_->pid(), before))
      << footprint(client_->pid()).fds << " descriptors, " << footprint(client_->pid()).threads << " threads";
}

// Writes into a control file of cgroupfs in place (a file of its own would not do).
base::Status writeControl(const std::string& path, const std::string& text) {
  // O_CREAT is left out, so a control file that does not exist is an error.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::os(errno, "open " + path));
  ssize_t n = ::write(fd, text.data(), text.size());
  // Kept here because close may change errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return base::fail(base::Error::os(err, "write " + path));
  return {};
}

// A pids cgroup of the test's own, on cgroup v2 (/sys/fs/cgroup) or on the v1 pids
// hierarchy; members go back to the test's own cgroup when it is removed.
class PidsCgroup {
 public:
  // Empty when no writable pids controller exists here; why goes to *why.
  static std::unique_ptr<PidsCgroup> create(std::string* why) {
    namespace fs = std::filesystem;
    std::string root, self;
    auto own = platform::fs::readFile("/proc/self/cgroup").value_or("");
    // Returns the path behind prefix on the first matching line. Lines have the form
    // id:controllers:path, so "0::/a/b" with "0::" gives "/a/b", and "4:pids:/x" with "pids:"
    // gives "/x". The prefix must start the line or follow a colon, which keeps "10::" from
    // matching "0::".
    auto line = [&](const std::string& prefix) -> std::optional<std::string> {
      for (std::size_t at = 0; at < own.size();) {
        // The last line may lack a newline; find then gives npos, and min turns that into the end
        // of the text.
        std::size_t end = std::min(own.find('\n', at), own.size());
        std::string l = own.substr(at, end - at);
        auto p = l.find(prefix);
        if (p != std::string::npos && (p == 0 || l[p - 1] == ':')) return l.substr(p + prefix.size());
        at = end + 1;
      }
      return std::nullopt;
    };
    // This file exists at the root of a v2 hierarchy and lists the controllers that can be used
    // there.
    if (platform::fs::readFile("/sys/fs/cgroup/cgroup.controllers").value_or("").find("pids") !=
        std::string::npos) {
      root = "/sys/fs/cgroup";
      // A v2 child has pids.max when its parent hands the controller down, which the write below
      // asks for. Its result is ignored because the check after creation settles the matter.
      if (auto l = line("0::")) self = *l;
      (void)writeControl(root + self + "/cgroup.subtree_control", "+pids");
    } else if (fs::exists("/sys/fs/cgroup/pids/pids.max") || fs::exists("/sys/fs/cgroup/pids/cgroup.procs")) {
      root = "/sys/fs/cgroup/pids";
      if (auto l = line("pids:")) self = *l;
    } else {
      *why = "no pids cgroup controller here";
      return nullptr;
    }
    // The root group's path is "/"; cleared, it does not put a double slash into the joined paths.
    if (self == "/") self.clear();
    // make_unique cannot reach the private constructor, hence the plain new.
    auto g = std::unique_ptr<PidsCgroup>(new PidsCgroup);
    g->home_ = root + self;
    // The process id keeps test processes that run at the same time in separate groups.
    g->path_ = g->home_ + "/zarn4-pids-test-" + std::to_string(::getpid());
    std::error_code ec;
    // create_directory also gives false for a directory that already exists, so a group left under
    // the same name is not taken over.
    if (!fs::create_directory(g->path_, ec) || !fs::exists(g->path_ + "/pids.max")) {
      *why = "cannot create a pids cgroup under " + g->home_ + ": " + ec.message();
      fs::remove(g->path_, ec);
      return nullptr;
    }
    return g;
  }
  ~PidsCgroup() {
    // The kernel does not remove a group that still has members, so they move back first. The
    // write fails for a process that has already ended, and that is ignored.
    for (pid_t p : members_) (void)writeControl(home_ + "/cgroup.procs", std::to_string(p));
    std::error_code ec;
    // remove and not remove_all: the control files inside cannot be deleted one by one, and
    // removing the directory takes them along.
    std::filesystem::remove(path_, ec);
  }
  base::Status add(pid_t pid) {
    // A failed move returns here, so members_ holds just the processes that were really moved.
    TRY(writeControl(path_ + "/cgroup.procs", std::to_string(pid)));
    members_.push_back(pid);
    return {};
  }
  base::Status setMax(std::size_t n) { return writeControl(path_ + "/pids.max", std::to_string(n)); }

 private:
  PidsCgroup() = default;
  std::string home_, path_;
  std::vector<pid_t> members_;
};

// Where a task limit stops new threads, each connection that cannot get one is closed and
// both sides keep serving.
TEST_F(Pair, RunningOutOfThreadsClosesConnectionsNotTheProcess) {
  startServer();
  startClient();
  std::string why;
  auto cg = PidsCgroup::create(&why);
  if (!cg) GTEST_SKIP() << why;
  // Measured before any connection: the limit is computed from these thread counts, and both
  // processes must come back to them at the end.
  const Footprint server0 = footprint(server_->pid()), client0 = footprint(client_->pid());
  // Both processes share one group, so the limit applies to the sum of their threads.
  ASSERT_TRUE(cg->add(server_->pid()));
  ASSERT_TRUE(cg->add(client_->pid()));
  // Room for a few relayed connections (two threads on each side) and no more.
  ASSERT_TRUE(cg->setMax(server0.threads + client0.threads + 10));

  // A relayed connection takes four threads in total, so ten spare ones carry two connections, and
  // eight attempts are sure to reach the limit. The successful ones are held open to keep their
  // threads in use.
  std::vector<ConnPtr> held;
  // More than fit: the accept loops back off a little longer after each failure.
  for (int i = 0; i < 8; ++i) {
    // A failure is expected here once threads run out, so it is not asserted; the short timeout
    // keeps the loop from hanging on it.
    auto r = socks5Connect(socksAddr_, bridgeAddr_, "cert=x;iat-mode=0", 3s);
    if (r) held.push_back(r->conn);
  }
  const std::string limited = "pthread_create: resource temporarily unavailable";
  // Either side can be the one that runs out first, so the two logs are searched together.
  EXPECT_TRUE(eventually([&] {
    return (logOf(tmp_.sub("client")) + logOf(tmp_.sub("server"))).find(limited) != std::string::npos;
  }, 10s)) << logOf(tmp_.sub("client")) << logOf(tmp_.sub("server"));
  EXPECT_TRUE(stillRunning(*server_));
  EXPECT_TRUE(stillRunning(*client_));

  for (auto& c : held) (void)c->close();
  held.clear();
  EXPECT_TRUE(settlesTo(server_->pid(), server0));
  EXPECT_TRUE(settlesTo(client_->pid(), client0))
      << footprint(client_->pid()).fds << " descriptors, " << footprint(client_->pid()).threads << " threads";
  // Still under the limit, a new connection is served as before.
  auto c = connect();
  // The group exists until the end of the test, so this connection has to find its threads among
  // those given back.
  ASSERT_TRUE(c);
  expectEcho(*c, 100000);
}

TEST_F(Pair, GarbageFailsTheHandshakeWithoutReachingTheOrPort) {
  startServer();
  const Footprint before = footprint(server_->pid());
  auto c = platform::net::dial("tcp", bridgeAddr_);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write(base::asBytes("GET / HTTP/1.1\r\n")));
  // The log line shows that the server has judged the input, so the checks after it do not race
  // with the handshake.
  ASSERT_TRUE(waitLog(tmp_.sub("server"), ") - handshake failed: bad greeting"));
  EXPECT_NE(logOf(tmp_.sub("server")).find("[WARN]: passthrough([scrubbed]:"), std::string::npos);
  std::uint8_t b;
  // The read must fail: the server closes the connection and sends no answer that would show what
  // it speaks.
  EXPECT_FALSE((*c)->read(base::MutByteSpan(&b, 1)));
  // Waits 200 ms for a connection that must not come, since the OR port is dialled after a good
  // handshake.
  EXPECT_FALSE(orport_->accept(200ms));
  // The test still holds its own end, so the server must have released the descriptor by itself.
  EXPECT_TRUE(settlesTo(server_->pid(), before));
}

TEST_F(Pair, ExtendedOrPortGetsTheRealClientAddress) {
  TempDir cookieDir;
  auto ext = ExtOrPort::start(cookieDir.sub("cookie"));
  ASSERT_TRUE(ext) << ext.error().text();
  startServer({"-enableLogging", "-logLevel", "INFO"}, (*ext)->env());
  auto c = platform::net::dial("tcp", bridgeAddr_);
  ASSERT_TRUE(c);
  // No client process takes part; the test sends the greeting itself and so plays the client's
  // side of the transport.
  ASSERT_TRUE((*c)->write(base::asBytes(std::string(testbed::passthrough::kHello))));
  auto s = (*ext)->accept();
  ASSERT_TRUE(s) << s.error().text();
  // s says that a connection arrived, while s->result says whether the authentication exchange on
  // it succeeded.
  ASSERT_TRUE(s->result) << s->result.error().text();
  // The address seen from the test's end of the socket is the one the server must report, in full
  // here although its log scrubs it.
  EXPECT_EQ(s->userAddr, (*c)->localAddr().text);
  EXPECT_EQ(s->transport, "passthrough");
  // Client data starts after the exchange.
  ASSERT_TRUE((*c)->write(base::asBytes("data")));
  std::uint8_t got[4];
  ASSERT_TRUE(platform::net::readFull(*s->conn, got));
  EXPECT_EQ(base::asText(got), "data");
  // The server knows the plain OR port too, but the extended port takes precedence, so nothing may
  // arrive here.
  EXPECT_EQ(orport_->accept(100ms).has_value(), false);
  EXPECT_EQ(logOf(tmp_.sub("server")).find("127.0.0.1"), std::string::npos);
}

TEST_F(Pair, UpstreamSocks5ProxyCarriesTheBridgeConnection) {
  auto dante = tests::peers::startDante(false);
  ASSERT_TRUE(dante) << dante.error().text();
  startServer();
  // The last argument makes startClient expect "PROXY DONE", by which the client confirms that it
  // accepted the proxy setting.
  startClient({{"KELVO_PT_PROXY", "socks5://" + dante->addr()}}, {"-enableLogging", "-logLevel", "INFO"}, true);
  auto c = connect();
  ASSERT_TRUE(c);
  expectEcho(*c, 256 << 10);
}

TEST_F(Pair, UpstreamHttpProxyWithAuthAndA407) {
  auto tp = tests::peers::startTinyproxy(true);
  ASSERT_TRUE(tp) << tp.error().text();
  startServer();
  {
    // The URI carries no credentials. The client still reports "PROXY DONE", because that line
    // confirms the setting and not a login; the 407 shows up on the first connection.
    startClient({{"KELVO_PT_PROXY", "http://" + tp->addr()}}, {"-enableLogging", "-logLevel", "INFO"}, true);
    auto r = socks5Connect(socksAddr_, bridgeAddr_, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reply, 0x01);
    EXPECT_TRUE(waitLog(tmp_.sub("client"), "outgoing connection failed: proxy error: 407 Proxy Authentication Required"));
  }
  // Without this, startClient would launch the second process before letting go of the first, and
  // both would use the same state directory.
  client_.reset();
  startClient({{"KELVO_PT_PROXY", std::string("http://") + tests::peers::kHttpUser + ":" + tests::peers::kHttpPass + "@" + tp->addr()}},
              {}, true);
  auto c = connect();
  ASSERT_TRUE(c);
  expectEcho(*c, 256 << 10);
}

TEST_F(Pair, InterruptClosesListenersAndDrains) {
  startServer();
  startClient();
  // Two connections are needed: closing the first shows that the process waits for the rest, and
  // closing the second shows that it then ends.
  auto a = connect(), b = connect();
  ASSERT_TRUE(a && b);
  expectEcho(*a, 100);
  ASSERT_TRUE(client_->signal(SIGINT));
  // The listener goes away at once; the open connections keep working.
  auto until = base::deadlineIn(5s);
  bool refused = false;
  // The signal is handled at some later moment, so dialling is repeated until it is refused; a
  // dial that still succeeds is not yet a failure.
  for (int i = 0; i < 500 && !refused && base::Clock::now() < until; ++i) {
    refused = !platform::net::dial("tcp", socksAddr_).has_value();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // Runs after the listener has gone, which proves that closing it left the open connections
  // alone.
  expectEcho(*b, 100);
  ASSERT_TRUE(a->close());
  EXPECT_TRUE(stillRunning(*client_));
  ASSERT_TRUE(b->close());
  expectExit(*client_, 0);
}

TEST_F(Pair, SecondInterruptEndsAtOnce) {
  startServer();
  startClient();
  auto a = connect();
  ASSERT_TRUE(a);
  ASSERT_TRUE(client_->signal(SIGINT));
  EXPECT_TRUE(stillRunning(*client_));
  ASSERT_TRUE(client_->signal(SIGINT));
  // Connection a is still open, so this exit does not come from draining; the status is 0 all the
  // same.
  expectExit(*client_, 0);
}

// Temporary files left by writes that a kill interrupted are gone once the host has started.
TEST_F(Pair, StartUpSweepsStaleTemporaryFiles) {
  const std::string dir = tmp_.sub("server");
  // The files must be in place before startServer(), as the sweep belongs to start-up and has to
  // be over by the time the status lines are complete.
  ASSERT_TRUE(platform::fs::mkdirAll(dir));
  // The first two names end in ".tmp-" and six characters and must go; the third lacks that ending
  // and must stay.
  for (const char* name : {"zarn4_state.json.tmp-Ab12Cd", "drovik_tickets.json.tmp-000000", "keep.json"}) {
    ASSERT_TRUE(platform::fs::writeFileAtomic(dir + "/" + name, "{}"));
  }
  startServer();
  EXPECT_FALSE(platform::fs::exists(dir + "/zarn4_state.json.tmp-Ab12Cd"));
  EXPECT_FALSE(platform::fs::exists(dir + "/drovik_tickets.json.tmp-000000"));
  EXPECT_TRUE(platform::fs::exists(dir + "/keep.json"));
}

TEST_F(Pair, InterruptWithoutConnectionsWaitsForTheNextSignal) {
  // No bridge is started: the client opens its listeners without one, and this test makes no
  // connection.
  startClient();
  ASSERT_TRUE(client_->signal(SIGINT));
  // With nothing to drain, one interrupt does not end the process; it stays until the second
  // signal.
  EXPECT_TRUE(stillRunning(*client_));
  ASSERT_TRUE(client_->signal(SIGTERM));
  expectExit(*client_, 0);
}

TEST_F(Pair, StdinCloseEndsOnlyWhenAskedFor) {
  startClient({{"KELVO_PT_EXIT_ON_STDIN_CLOSE", "1"}});
  client_->closeStdin();
  expectExit(*client_, 0);
  // "<nil>" is what the log shows for a plain end of input without a read error.
  EXPECT_TRUE(waitLog(tmp_.sub("client"), "[NOTICE]: Stdin is closed or unreadable: <nil>"));

  // The variable has to hold "1" to take effect; with "0" the closed input is ignored, and a
  // signal is needed to end the process.
  startClient({{"KELVO_PT_EXIT_ON_STDIN_CLOSE", "0"}});
  client_->closeStdin();
  EXPECT_TRUE(stillRunning(*client_));
  ASSERT_TRUE(client_->signal(SIGTERM));
  expectExit(*client_, 0);
}

TEST(HostParent, ExitsWhenItsParentDies) {
  TempDir tmp;
  // The shell is the program's parent; killing it must end the program too. The program's
  // standard output is the pipe: it closes when the program has exited.
  Env env = clientEnv("passthrough", tmp.sub("s"));
  // "& wait" keeps the shell alive as the parent. Given the command alone, a shell may replace
  // itself with the program, and there would be no separate parent to kill.
  auto sh = start("/bin/sh", env, {"-c", kPass + " & wait"});
  ASSERT_TRUE(sh);
  // The program must be fully up before its parent is killed, or the test would check its start-up
  // instead.
  ASSERT_TRUE(sh->waitFor("CMETHODS DONE"));
  // SIGKILL cannot be caught, so the shell has no chance to pass a signal on to the program.
  ASSERT_TRUE(sh->signal(SIGKILL));
  EXPECT_TRUE(sh->waitStdoutClosed(10s));
}

}  // namespace
