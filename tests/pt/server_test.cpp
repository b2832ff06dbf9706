/*
 * Checks how a server-side transport reads its KELVO_PT_ environment: first the parsing of a
 * single address, then the ways ServerSetup can fail, then one full successful setup. Each setup
 * test builds an Env, which must exist before ServerSetup runs because it both sets the variables
 * and redirects the status lines to where output() can read them. The tests compare the returned
 * result together with that output, so an error must read the same in both places.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

using pttest::Env;
using Vars = std::map<std::string, std::string>;

// A host without brackets is split from its port at the last colon, so 2001:db8::1:0 means host
// 2001:db8::1 with port 0. Host names are refused, not looked up.
TEST(Server, ResolveAddr) {
  struct Case {
    // Each case sets either out or err. The out text also pins the normal form, in which IPv6
    // hosts gain brackets.
    const char* in;
    const char* out;  // nullptr: err
    const char* err;
  } cases[] = {
      {"0.0.0.0:443", "0.0.0.0:443", nullptr},
      {"[::]:8080", "[::]:8080", nullptr},
      {"::1:443", "[::1]:443", nullptr},
      {"2001:db8::1:0", "[2001:db8::1]:0", nullptr},
      {"example:443", nullptr, "not an IP string: \"example\""},
      {"0.0.0.0", nullptr, "address 0.0.0.0: missing port in address"},
      {"1.2.3.4:70000", nullptr, "parsing \"70000\": value out of range"},
      {"1.2.3.4:x", nullptr, "parsing \"x\": invalid syntax"},
      {":443", nullptr, "address string \":443\" lacks a host part"},
      {"1.2.3.4:", nullptr, "address string \"1.2.3.4:\" lacks a port part"},
      {"::1", nullptr, "not an IP string: \":\""},  // the retry reads it as [:]:1
  };
  for (const auto& c : cases) {
    auto r = pt::resolveAddr(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->toString(), c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  EXPECT_EQ(pt::resolveAddr("a:1").error().kind(), base::ErrorKind::invalid_address);
}

TEST(Server, SetupErrors) {
  // A complete environment, so that each case below fails because of its own change and nothing
  // else.
  const Vars ok = {{"KELVO_PT_MANAGED_TRANSPORT_VER", "1"},
                   {"KELVO_PT_SERVER_TRANSPORTS", "zarn4"},
                   {"KELVO_PT_SERVER_BINDADDR", "zarn4-127.0.0.1:0"},
                   {"KELVO_PT_ORPORT", "127.0.0.1:9001"}};
  // Applies the changes to a copy of ok, leaving ok intact for the next case. An empty value
  // removes the variable instead of setting it.
  auto with = [&](Vars changes) {
    Vars v = ok;
    for (auto& [k, x] : changes) {
      if (x.empty()) {
        v.erase(k);
      } else {
        v[k] = x;
      }
    }
    return v;
  };
  struct Case {
    Vars env;
    const char* msg;  // the ENV-ERROR or VERSION-ERROR line's message
  } cases[] = {
      {with({{"KELVO_PT_MANAGED_TRANSPORT_VER", "2"}}), nullptr},
      {with({{"KELVO_PT_SERVER_BINDADDR", ""}}),
       "no KELVO_PT_SERVER_BINDADDR environment variable"},
      {with({{"KELVO_PT_SERVER_TRANSPORTS", ""}}),
       "no KELVO_PT_SERVER_TRANSPORTS environment variable"},
      {with({{"KELVO_PT_SERVER_BINDADDR", "zarn4:1.2.3.4:1"}}),
       "KELVO_PT_SERVER_BINDADDR: \"zarn4:1.2.3.4:1\": doesn't contain \"-\""},
      {with({{"KELVO_PT_SERVER_BINDADDR", "zarn3-1.2.3.4:1,zarn3-1.2.3.4:2"}}),
       "KELVO_PT_SERVER_BINDADDR: \"zarn3-1.2.3.4:2\": duplicate method name \"zarn3\""},
      {with({{"KELVO_PT_SERVER_BINDADDR", "zarn4-example:443"}}),
       "KELVO_PT_SERVER_BINDADDR: \"zarn4-example:443\": not an IP string: \"example\""},
      {with({{"KELVO_PT_SERVER_BINDADDR", "zarn4-0.0.0.0"}}),
       "KELVO_PT_SERVER_BINDADDR: \"zarn4-0.0.0.0\": address 0.0.0.0: missing port in address"},
      {with({{"KELVO_PT_SERVER_BINDADDR", "zarn4-1.2.3.4:70000"}}),
       "KELVO_PT_SERVER_BINDADDR: \"zarn4-1.2.3.4:70000\": parsing \"70000\": value out of range"},
      {with({{"KELVO_PT_SERVER_TRANSPORT_OPTIONS", "zarn4iat-mode=1"}}),
       "KELVO_PT_SERVER_TRANSPORT_OPTIONS: \"zarn4iat-mode=1\": no colon in \"zarn4iat-mode\""},
      {with({{"KELVO_PT_ORPORT", "localhost:9001"}}),
       "cannot resolve KELVO_PT_ORPORT \"localhost:9001\": not an IP string: \"localhost\""},
      {with({{"KELVO_PT_EXTENDED_SERVER_PORT", "127.0.0.1:9002"}}),
       "need KELVO_PT_AUTH_COOKIE_FILE environment variable with KELVO_PT_EXTENDED_SERVER_PORT"},
      {with({{"KELVO_PT_EXTENDED_SERVER_PORT", "1.2.3.4"}, {"KELVO_PT_AUTH_COOKIE_FILE", "/c"}}),
       "cannot resolve KELVO_PT_EXTENDED_SERVER_PORT \"1.2.3.4\": address 1.2.3.4: missing port "
       "in address"},
      {with({{"KELVO_PT_ORPORT", ""}}),
       "need KELVO_PT_ORPORT or KELVO_PT_EXTENDED_SERVER_PORT environment variable"},
  };
  for (const auto& c : cases) {
    Env env(c.env);
    auto r = pt::ServerSetup({});
    ASSERT_FALSE(r);
    std::string line = c.msg ? std::string("ENV-ERROR ") + c.msg : "VERSION-ERROR no-version";
    EXPECT_EQ(r.error().text(), line);
    // VERSION 1 is written as soon as the version is agreed, before the other variables are
    // checked, so an ENV-ERROR case shows two lines. When only version 2 is offered nothing is
    // agreed, and the VERSION-ERROR line stands alone.
    EXPECT_EQ(env.output(), (c.msg ? "VERSION 1\n" : "") + line + "\n");
  }
}

TEST(Server, SetupFiltersBindaddrsAndAttachesOptions) {
  Env env(Vars{{"KELVO_PT_MANAGED_TRANSPORT_VER", "1"},
               {"KELVO_PT_SERVER_TRANSPORTS", "zarn3,zarn2,absent"},
               {"KELVO_PT_SERVER_BINDADDR", "zarn4-0.0.0.0:443,zarn3-[::]:8080,zarn2-::1:80"},
               {"KELVO_PT_SERVER_TRANSPORT_OPTIONS", "zarn3:k=v;zarn4:iat-mode=1;zarn3:k=w"},
               {"KELVO_PT_ORPORT", "127.0.0.1:9001"},
               {"KELVO_PT_EXTENDED_SERVER_PORT", "[::1]:9002"},
               {"KELVO_PT_AUTH_COOKIE_FILE", "/var/lib/cookie"}});
  // The argument does not select methods: zarn4 is named here but is missing from the result,
  // because the environment does not ask for it.
  auto r = pt::ServerSetup({"zarn4"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(env.output(), "VERSION 1\n");
  // Three addresses come in and two remain: zarn4 is dropped as not requested. The requested name
  // absent has no address, which yields neither an entry nor an error.
  ASSERT_EQ(r->Bindaddrs.size(), 2u);
  EXPECT_EQ(r->Bindaddrs[0].MethodName, "zarn3");
  EXPECT_EQ(r->Bindaddrs[0].Addr.toString(), "[::]:8080");
  ASSERT_TRUE(r->Bindaddrs[0].Options);
  // Options are gathered over the whole list, so the two zarn3 entries end up under one key in the
  // order given, although a zarn4 entry stands between them.
  EXPECT_EQ(r->Bindaddrs[0].Options->items().at("k"), (std::vector<std::string>{"v", "w"}));
  EXPECT_EQ(r->Bindaddrs[1].MethodName, "zarn2");
  EXPECT_EQ(r->Bindaddrs[1].Addr.toString(), "[::1]:80");
  EXPECT_FALSE(r->Bindaddrs[1].Options);
  EXPECT_EQ(r->OrAddr->toString(), "127.0.0.1:9001");
  EXPECT_EQ(r->ExtendedOrAddr->toString(), "[::1]:9002");
  EXPECT_EQ(r->AuthCookiePath, "/var/lib/cookie");
}
