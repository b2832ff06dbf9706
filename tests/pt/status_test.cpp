#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <sstream>

#include "base/sync.hpp"
#include "base/thread.hpp"
#include "helpers.hpp"

using pttest::Env;
using Vars = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Arguments may hold tabs, quotes and byte 0x7f, but not newlines, NUL or bytes from 0x80 up.
// Keywords are stricter: a space, which would split the line, is refused too.
TEST(Status, FormatlineRefusesForbiddenBytes) {
  struct Case {
    std::string keyword;
    std::vector<std::string> args;
    const char* line;  // nullptr: refused with err
    const char* err;
  } cases[] = {
      {"CMETHOD", {"a", "socks5", "127.0.0.1:1"}, "CMETHOD a socks5 127.0.0.1:1", nullptr},
      {"X_y-9", {}, "X_y-9", nullptr},
      {"K", {""}, "K ", nullptr},
      {"K", {"tab\tand \"quotes\" \x7f ok"}, "K tab\tand \"quotes\" \x7f ok", nullptr},
      {"BAD KW", {}, nullptr, "keyword \"BAD KW\" contains forbidden bytes"},
      {"K\n", {}, nullptr, "keyword \"K\\n\" contains forbidden bytes"},
      {"K", {"line\nfeed"}, nullptr, "arg \"line\\nfeed\" contains forbidden bytes"},
      {"K", {std::string("n\0l", 3)}, nullptr, "arg \"n\\x00l\" contains forbidden bytes"},
      {"K", {"ok", "caf\xc3\xa9"}, nullptr, "arg \"caf\xc3\xa9\" contains forbidden bytes"},
  };
  for (const auto& c : cases) {
    // formatline only builds the text, so it can run before Env exists; line() below does the
    // writing and needs the redirection in place.
    auto r = pt::formatline(c.keyword, c.args);
    Env env;
    // The capture is ended straight after the call and before any assertion can leave the test, so
    // that it never stays active for a later case.
    testing::internal::CaptureStderr();
    pt::line(c.keyword, c.args);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.line) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.line);
      EXPECT_EQ(env.output(), std::string(c.line) + "\n");
      EXPECT_EQ(err, "");
    } else {
      ASSERT_FALSE(r) << c.keyword;
      EXPECT_EQ(r.error().text(), c.err);
      EXPECT_EQ(env.output(), "") << "a refused line reached the status output";
      // line() returns nothing to check here, so stderr is where a refusal becomes visible.
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
  }
}

// All helpers write to the same output, so the expected text also fixes the order of the calls.
TEST(Status, LineHelpers) {
  Env env;
  pt::Cmethod("m", "socks5", "127.0.0.1:5");
  pt::CmethodError("m", "no such method");
  pt::CmethodsDone();
  // An empty argument list and no list at all give the same line, ending in a bare "ARGS:".
  pt::SmethodArgs("zarn4", "[::1]:443", pt::Args{});
  pt::SmethodArgs("zarn4", "[::1]:443", std::nullopt);
  pt::Args a;
  // Added before cert but printed after it, because arguments come out sorted by key.
  a.Add("iat-mode", "0");
  a.Add("cert", "a=b");
  pt::SmethodArgs("zarn4", "0.0.0.0:1", a);
  pt::SmethodError("m", "bad");
  pt::SmethodsDone();
  pt::ProxyError("proxy is not supported");
  // The message is quoted and escaped in octal: the newline becomes \012, the quote \042 and the
  // two bytes of the accented letter \303\251. It would otherwise be refused as a status argument.
  pt::Log("notice", "hi\n\"\xc3\xa9");
  // envError does two things at once: it returns the error and writes the same text as a status
  // line.
  auto e = pt::envError("no X environment variable");
  EXPECT_EQ(e.text(), "ENV-ERROR no X environment variable");
  EXPECT_EQ(env.output(),
            "CMETHOD m socks5 127.0.0.1:5\n"
            "CMETHOD-ERROR m no such method\n"
            "CMETHODS DONE\n"
            "SMETHOD zarn4 [::1]:443 ARGS:\n"
            "SMETHOD zarn4 [::1]:443 ARGS:\n"
            "SMETHOD zarn4 0.0.0.0:1 ARGS:cert=a\\=b,iat-mode=0\n"
            "SMETHOD-ERROR m bad\n"
            "SMETHODS DONE\n"
            "PROXY-ERROR proxy is not supported\n"
            "LOG SEVERITY=notice MESSAGE=\"hi\\012\\042\\303\\251\"\n"
            "ENV-ERROR no X environment variable\n");
}

// A daemon that stops reading standard output: LOG lines never block their callers, what
// does not fit the bound is dropped and counted, and the rest arrives in order once the
// daemon reads again.
TEST(Status, LogNeverWaitsForAStalledReader) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  int prev = pt::setStatusFd(fds[1]);
  constexpr int kLines = 20000;  // about 2 MB, far past both the pipe and the bound
  const std::string pad(80, 'p');
  auto done = std::make_shared<base::Event>();
  auto logger = base::spawn([&, done] {
    for (int i = 0; i < kLines; ++i) pt::Log("notice", std::to_string(i) + " " + pad);
    done->set();
  }).value();
  bool returned = done->waitFor(30s);
  EXPECT_TRUE(returned) << "Log blocked behind the unread pipe";

  // The daemon reads again; switching the output away writes the rest first.
  std::string out;
  auto reader = base::spawn([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  }).value();
  logger.join();
  pt::setStatusFd(prev);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  int last = -1, got = 0;
  std::uint64_t dropped = 0;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("LOG SEVERITY=warning MESSAGE=\"")) {
      dropped += std::stoull(l.substr(l.find('"') + 1));
      continue;
    }
    ASSERT_TRUE(l.starts_with("LOG SEVERITY=notice MESSAGE=\"")) << l;
    int i = std::stoi(l.substr(l.find('"') + 1));
    EXPECT_GT(i, last);
    last = i;
    ++got;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(got + dropped, static_cast<std::uint64_t>(kLines));
  // Held at most the bound and what the pipe took: far less than was logged.
  EXPECT_LT(out.size(), 512u * 1024);
}

TEST(Status, Encodings) {
  EXPECT_EQ(pt::encodeCString(""), "\"\"");
  // The explicit length of 8 keeps the leading NUL, which would otherwise end the string.
  // Printable characters pass unchanged except the backslash, which becomes \134.
  EXPECT_EQ(pt::encodeCString(std::string("\x00\x1f !~\x7f\xff\\", 8)),
            "\"\\000\\037 !~\\177\\377\\134\"");
  // Encoded text must be acceptable to formatline even when the input holds forbidden bytes.
  EXPECT_TRUE(pt::formatline("LOG", {pt::encodeCString("\n\x80\xff")}));

  pt::Args a;
  a.Add("z", "1");
  a.Add("a,b", "x\\y");
  a.Add("z", "2=3");
  a.Add("\xff", "");
  // Commas, equals signs and backslashes are escaped with a backslash. Values of a repeated key
  // stay in the order added, so z=1 precedes z=2\=3. The 0xff byte is passed through here;
  // refusing it is left to formatline.
  EXPECT_EQ(pt::encodeSmethodArgs(a), "a\\,b=x\\\\y,z=1,z=2\\=3,\xff=");
  EXPECT_EQ(pt::encodeSmethodArgs(std::nullopt), "");
}

// The version list is matched item by item without trimming, so "2,1" is accepted while " 1" and
// "1 ,2" are not. The method list is also split literally, and "a,,b" keeps its empty middle name.
TEST(Setup, VersionAndClientTransports) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* output;
    const char* err;  // nullptr: success
    std::vector<std::string> methods;
  } cases[] = {
      {{{"KELVO_PT_MANAGED_TRANSPORT_VER", "2,1"}, {"KELVO_PT_CLIENT_TRANSPORTS", "a,,b"}},
       "VERSION 1\n", nullptr, {"a", "", "b"}},
      {{{"KELVO_PT_MANAGED_TRANSPORT_VER", " 1"}, {"KELVO_PT_CLIENT_TRANSPORTS", "a"}},
       "VERSION-ERROR no-version\n", "VERSION-ERROR no-version", {}},
      {{{"KELVO_PT_MANAGED_TRANSPORT_VER", "1 ,2"}}, "VERSION-ERROR no-version\n",
       "VERSION-ERROR no-version", {}},
      {{{"KELVO_PT_MANAGED_TRANSPORT_VER", ""}},
       "ENV-ERROR no KELVO_PT_MANAGED_TRANSPORT_VER environment variable\n",
       "ENV-ERROR no KELVO_PT_MANAGED_TRANSPORT_VER environment variable", {}},
      {{{"KELVO_PT_MANAGED_TRANSPORT_VER", "1"}, {"KELVO_PT_CLIENT_TRANSPORTS", ""}},
       "VERSION 1\nENV-ERROR no KELVO_PT_CLIENT_TRANSPORTS environment variable\n",
       "ENV-ERROR no KELVO_PT_CLIENT_TRANSPORTS environment variable", {}},
      {{{"KELVO_PT_MANAGED_TRANSPORT_VER", "1"}, {"KELVO_PT_CLIENT_TRANSPORTS", "x"},
        {"KELVO_PT_PROXY", "socks5://1.2.3.4"}},
       "VERSION 1\n", "address 1.2.3.4: missing port in address", {}},
  };
  for (const auto& c : cases) {
    Env env(c.env);
    // The argument has no effect on the result: the expected names come from the environment
    // alone.
    auto r = pt::ClientSetup({"ignored"});
    // Checked for success and failure alike. The bad proxy address shows why: its error is
    // returned, yet the output stops at VERSION 1, with no status line for it.
    EXPECT_EQ(env.output(), c.output);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->methodNames, c.methods);
      EXPECT_FALSE(r->proxyUrl);
    }
  }
}

TEST(Setup, ProxyUrlChecks) {
  struct Case {
    const char* proxy;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"socks5://127.0.0.1:1080", nullptr},
      {"http://user:pa%3Ass@[::1]:3128", nullptr},
      {"socks5://1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"socks5://1.2.3.4:", "missing port"},
      {"socks5://:1080", "missing host"},
      {"socks5:///x", "missing authority"},
      {"localhost:1080", "missing authority"},
      {"//127.0.0.1:1080", "missing scheme"},
      {"127.0.0.1:1080", "parse URL: first path segment in URL cannot contain colon"},
      {"socks5://h:x", "parse URL: invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    Env env(Vars{{"KELVO_PT_PROXY", c.proxy}});
    auto r = pt::getProxyURL();
    EXPECT_EQ(env.output(), "") << c.proxy;
    if (c.err) {
      ASSERT_FALSE(r) << c.proxy;
      EXPECT_EQ(r.error().text(), c.err);
    } else {
      ASSERT_TRUE(r) << c.proxy << ": " << r.error().text();
      // The outer result says that nothing went wrong, the inner optional that a proxy was given.
      // Both are checked, since an unset variable also succeeds.
      ASSERT_TRUE(*r);
    }
  }
  // With no proxy variable the call succeeds and returns an empty optional, so "no proxy" is not
  // an error.
  Env none;
  auto r = pt::getProxyURL();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(Setup, MakeStateDir) {
  pttest::TempDir tmp;
  // None of the three levels exists yet, so the call has to create the parents as well.
  std::string dir = tmp.path() + "/a/b/c";
  {
    Env env(Vars{{"KELVO_PT_STATE_LOCATION", dir}});
    auto r = pt::MakeStateDir();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, dir);
    for (const std::string& d : {tmp.path() + "/a", tmp.path() + "/a/b", dir}) {
      struct stat st {};
      ASSERT_EQ(::stat(d.c_str(), &st), 0);
      // The mask drops the file type bits. Every level created must be open to its owner only, not
      // just the last one.
      EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    EXPECT_TRUE(pt::MakeStateDir());  // existing is fine
    EXPECT_EQ(env.output(), "");
  }
  {
    std::string file = tmp.path() + "/file";
    ASSERT_EQ(std::system(("touch " + file).c_str()), 0);
    // A regular file stands where a parent directory is needed, so creation fails even for root,
    // which a permission-based test could not ensure.
    Env env(Vars{{"KELVO_PT_STATE_LOCATION", file + "/sub"}});
    auto r = pt::MakeStateDir();
    ASSERT_FALSE(r);
    EXPECT_EQ(env.output(), "");  // creation failures write no status line
  }
  // Unlike a failed creation, a missing variable is an environment error and does write a status
  // line.
  Env env;
  auto r = pt::MakeStateDir();
  ASSERT_FALSE(r);
  EXPECT_EQ(env.output(), "ENV-ERROR no KELVO_PT_STATE_LOCATION environment variable\n");
}
