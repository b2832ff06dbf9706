/*
 * Pins the command-line grammar of FlagSet by tables: which words count as flags, how values are
 * read, and the text printed for errors and help. The tests hand argument lists to run(), which
 * builds the same three flags each time, captures standard error around the parse and returns the
 * results together. The help test also builds a second set to check the layout of the usage text.
 */
#include <gtest/gtest.h>

#include "base/flags.hpp"

using base::FlagSet;
using Outcome = FlagSet::Outcome;

namespace {

struct Parsed {
  Outcome outcome;
  bool b;
  std::string s;
  long n;
  std::vector<std::string> rest;
  std::string err;  // what reached stderr
};

// Values are copied out through the flag pointers after the parse, so the result does not depend
// on the local set.
Parsed run(std::vector<std::string> args) {
  FlagSet fs("prog");
  bool* b = fs.Bool("enableLogging", false, "Log to the state directory");
  std::string* s = fs.String("logLevel", "ERROR", "Log level (ERROR/WARN/INFO/DEBUG)");
  long* n = fs.Int("max", 1, "capacity");
  testing::internal::CaptureStderr();
  Outcome o = fs.parse(args);
  std::string err = testing::internal::GetCapturedStderr();
  return {o, *b, *s, *n, fs.rest(), err};
}

}  // namespace

// One dash and two mean the same, and a later value replaces an earlier one. "-max=0x10" gives 16
// and "1_000" gives 1000. A lone "-" or a plain word ends the flags and stays in rest, while "--"
// ends them and is dropped.
TEST(Flags, Accepted) {
  struct Case {
    std::vector<std::string> args;
    bool b;
    const char* s;
    long n;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "ERROR", 1, {}},
      {{"-enableLogging", "--logLevel", "DEBUG"}, true, "DEBUG", 1, {}},
      {{"--logLevel=INFO", "-max=0x10"}, false, "INFO", 16, {}},
      {{"-enableLogging=false", "-max", "-3"}, false, "ERROR", -3, {}},
      {{"-enableLogging=T", "-logLevel="}, true, "", 1, {}},
      // Booleans take no separate word, so the next word ends the flags.
      {{"-enableLogging", "true", "-max=2"}, true, "ERROR", 1, {"true", "-max=2"}},
      {{"--", "-max=2"}, false, "ERROR", 1, {"-max=2"}},
      {{"word", "-max=2"}, false, "ERROR", 1, {"word", "-max=2"}},
      {{"-", "x"}, false, "ERROR", 1, {"-", "x"}},
      {{"-max=0755", "-max", "1_000"}, false, "ERROR", 1000, {}},
  };
  for (const auto& c : cases) {
    Parsed p = run(c.args);
    ASSERT_EQ(p.outcome, Outcome::ok) << testing::PrintToString(c.args) << p.err;
    EXPECT_EQ(p.b, c.b);
    EXPECT_EQ(p.s, c.s);
    EXPECT_EQ(p.n, c.n);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.err, "");
  }
}

// Messages name a flag with one dash however it was typed, so "--nope=1" is reported as -nope; a
// syntax error quotes the whole word.
TEST(Flags, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* msg;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---max=1"}, "bad flag syntax: ---max=1"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-logLevel"}, "flag needs an argument: -logLevel"},
      {{"-enableLogging=yes"}, "invalid boolean value \"yes\" for -enableLogging: parse error"},
      {{"-max=ten"}, "invalid value \"ten\" for flag -max: parse error"},
      {{"-max=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max: value out of range"},
  };
  for (const auto& c : cases) {
    Parsed p = run(c.args);
    EXPECT_EQ(p.outcome, Outcome::error) << c.msg;
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.msg);
    EXPECT_NE(p.err.find("Usage of prog:\n"), std::string::npos) << p.err;
  }
}

TEST(Flags, HelpAndUsageText) {
  // None of these is defined as a flag, yet they give an outcome of their own, which lets a caller
  // tell help from an error.
  for (const char* h : {"-h", "-help", "--help"}) {
    Parsed p = run({h});
    EXPECT_EQ(p.outcome, Outcome::help);
    EXPECT_EQ(p.err,
              "Usage of prog:\n"
              "  -enableLogging\n"
              "    \tLog to the state directory\n"
              "  -logLevel string\n"
              "    \tLog level (ERROR/WARN/INFO/DEBUG) (default \"ERROR\")\n"
              "  -max int\n"
              "    \tcapacity (default 1)\n");
  }
  FlagSet fs("p");
  // The word in backquotes replaces "string" as the name of the value, and the empty default is
  // not printed.
  fs.String("log", "", "name of log `file`");
  fs.Bool("x", true, "short");
  EXPECT_EQ(fs.usage(),
            "Usage of p:\n"
            "  -log file\n"
            "    \tname of log file\n"
            "  -x\tshort (default true)\n");
  EXPECT_FALSE(fs.isSet("log"));
}
