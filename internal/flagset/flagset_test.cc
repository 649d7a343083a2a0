/*
 * Exercises FlagSet through a fixture that declares five options covering all four kinds and
 * collects everything printed. Each case can then check the parsed variables, the leftover
 * arguments and the exact output.
 */
#include "internal/flagset/flagset.h"

#include <gtest/gtest.h>

namespace kelvrin::flagset {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Each case builds a fresh fixture, since a FlagSet keeps its set marks and its remaining
// arguments between Parse calls.
struct Fixture {
  Fixture() : fs("kelvrin-mcp") {
    fs.SetOutput([this](std::string_view s) { printed += s; });
    fs.StringVar(&transport, "transport", "stdio", "MCP transport: stdio | http");
    fs.StringVar(&addr, "addr", "127.0.0.1:7777", "bind address for http transport (host:port or :port)");
    fs.BoolVar(&verbose, "v", false, "verbose");
    fs.IntVar(&count, "count", 0, "how many");
    fs.DurationVar(&wait, "wait", 0s, "how long");
  }
  FlagSet fs;
  std::string transport, addr, printed;
  bool verbose = false;
  int64_t count = 0;
  std::chrono::nanoseconds wait{};
};

TEST(FlagSet, Forms) {
  struct Case {
    Args args;
    std::string transport, addr;
    bool verbose;
    Args rest;
  } cases[] = {
      {{}, "stdio", "127.0.0.1:7777", false, {}},
      {{"-transport", "http"}, "http", "127.0.0.1:7777", false, {}},
      {{"--transport=HTTP", "-addr=:9000"}, "HTTP", ":9000", false, {}},
      {{"-v", "-transport", "x", "rest", "-addr", "y"}, "x", "127.0.0.1:7777", true, {"rest", "-addr", "y"}},
      {{"-v=false", "--", "-transport"}, "stdio", "127.0.0.1:7777", false, {"-transport"}},
      {{"-v", "true"}, "stdio", "127.0.0.1:7777", true, {"true"}},
      {{"-", "-v"}, "stdio", "127.0.0.1:7777", false, {"-", "-v"}},
      {{"-transport", "-addr"}, "-addr", "127.0.0.1:7777", false, {}},
  };
  // Parsing stops at the first non-option ("rest") or after "--". A switch leaves a following
  // "true" in place, a bare "-" is positional, and a string option takes "-addr" as its value.
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.fs.Parse(c.args)) << f.printed;
    EXPECT_EQ(f.transport, c.transport);
    EXPECT_EQ(f.addr, c.addr);
    EXPECT_EQ(f.verbose, c.verbose);
    EXPECT_EQ(f.fs.Args(), c.rest);
    // A successful parse prints nothing.
    EXPECT_EQ(f.printed, "");
  }
  Fixture f;
  // "0x10" is read as hex 16 and "90s" as a duration; afterwards count is marked set and addr,
  // never given, is not.
  ASSERT_FALSE(f.fs.Parse({"-count", "0x10", "--wait", "90s"}));
  EXPECT_EQ(f.count, 16);
  EXPECT_EQ(f.wait, 90s);
  EXPECT_TRUE(f.fs.IsSet("count"));
  EXPECT_FALSE(f.fs.IsSet("addr"));
}

TEST(FlagSet, ErrorsPrintMessageAndUsage) {
  // The expected usage is sorted by name and keeps the one-letter switch -v on one line. It shows
  // no default for count or wait, because both defaults are zero.
  const std::string usage =
      "Usage of kelvrin-mcp:\n"
      "  -addr string\n"
      "    \tbind address for http transport (host:port or :port) (default \"127.0.0.1:7777\")\n"
      "  -count int\n"
      "    \thow many\n"
      "  -transport string\n"
      "    \tMCP transport: stdio | http (default \"stdio\")\n"
      "  -v\tverbose\n"
      "  -wait duration\n"
      "    \thow long\n";
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"-port", "1"}, "flag provided but not defined: -port"},
      {{"--port=1"}, "flag provided but not defined: -port"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-count", "x"}, "invalid value \"x\" for flag -count: parse error"},
      {{"-count", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {{"-wait", "soon"}, "invalid value \"soon\" for flag -wait: parse error"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << c.args[0];
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(err.Is(ErrHelp()));
    // Each error prints its message, a newline, and then the whole usage.
    EXPECT_EQ(f.printed, c.message + "\n" + usage);
  }
}

TEST(FlagSet, HelpRequest) {
  // All four spellings count as help because the fixture declares no h or help option.
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    Error err = f.fs.Parse({h});
    EXPECT_TRUE(err.Is(ErrHelp())) << h;
    // The first 22 characters are exactly the header "Usage of kelvrin-mcp:\n".
    EXPECT_EQ(f.printed.substr(0, 22), "Usage of kelvrin-mcp:\n");
  }
  // A declared -h is an ordinary option.
  FlagSet fs("x");
  bool h = false;
  fs.BoolVar(&h, "h", false, "");
  EXPECT_FALSE(fs.Parse({"-h"}));
  EXPECT_TRUE(h);
}

TEST(FlagSet, DiscardedOutput) {
  FlagSet fs("onboard");
  // With output discarded, errors are still returned. The same set is then parsed again, and the
  // second call works only on its own arguments.
  fs.SetOutput(nullptr);
  std::string plan;
  fs.StringVar(&plan, "plan", "", "setup manifest");
  EXPECT_EQ(fs.Parse({"--state", "x"}).message(), "flag provided but not defined: -state");
  ASSERT_FALSE(fs.Parse({"--plan", "p.json", "extra"}));
  EXPECT_EQ(plan, "p.json");
  EXPECT_EQ(fs.Args(), Args{"extra"});
}

}  // namespace
}  // namespace kelvrin::flagset
