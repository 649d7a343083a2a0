/*
 * Checks how ReadSettings merges options, environment variables and defaults, and how StopSignal
 * runs its stop action. Each settings case builds its own environment and error stream, so cases
 * share no state; the StopSignal test calls Fire itself, with no watcher thread and no blocked
 * signals.
 */
#include "internal/mcp/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>

namespace kelvrin::mcp {
namespace {

using namespace std::chrono_literals;

// Each default differs from every value a case sets, so a result shows which source won; the 30s
// body and write times are what the environment-free run must return.
const ProgramDefaults kDefaults{.run_limit = 5min, .session_idle = 30min, .body_time = 30s, .write_time = 30s};
// The same century that ReadSettings substitutes when the session idle time is zero.
constexpr std::chrono::milliseconds kNever = std::chrono::hours(24 * 365 * 100);

// Only the listed variables are set, so the process environment never reaches a case; any other
// name reads as "".
base::Environment EnvOf(const std::map<std::string, std::string>& vars) {
  base::Environment env;
  for (const auto& [name, value] : vars) env.Set(name, value);
  return env;
}

// Precedence is option, then variable, then default; transport is lowercased ("HTTP" becomes
// "http") and a variable's surrounding spaces are trimmed (" 10s " gives 10s).
TEST(ProgramTest, SettingsFromOptionsAndEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Only transport, addr, run_limit and session_idle are compared; body and write times are
    // tested separately.
    ProgramSettings want;
  } cases[] = {
      {"defaults", {}, {}, {"stdio", "127.0.0.1:7777", 5min, 30min}},
      {"an empty variable is stdio", {}, {{"KELVRIN_MCP_TRANSPORT", ""}}, {"stdio", "127.0.0.1:7777", 5min, 30min}},
      {"the variable chooses", {}, {{"KELVRIN_MCP_TRANSPORT", "http"}}, {"http", "127.0.0.1:7777", 5min, 30min}},
      {"an option wins over the variable", {"-transport", "Stdio"}, {{"KELVRIN_MCP_TRANSPORT", "http"}},
       {"stdio", "127.0.0.1:7777", 5min, 30min}},
      {"options", {"-transport", "HTTP", "-addr", ":0", "-run-timeout", "2s", "--session-idle=90s"}, {},
       {"http", ":0", 2s, 90s}},
      {"variables", {}, {{"KELVRIN_MCP_RUN_TIMEOUT", " 10s "}, {"KELVRIN_MCP_SESSION_IDLE", "1h"}},
       {"stdio", "127.0.0.1:7777", 10s, 1h}},
      {"an option wins over its variable", {"-run-timeout", "3s"}, {{"KELVRIN_MCP_RUN_TIMEOUT", "10s"}},
       {"stdio", "127.0.0.1:7777", 3s, 30min}},
      {"zero is no limit", {"-session-idle", "0"}, {{"KELVRIN_MCP_RUN_TIMEOUT", "0"}},
       {"stdio", "127.0.0.1:7777", 0s, kNever}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    SettingsOrExit r = ReadSettings("kelvrin-mcp", c.args, EnvOf(c.env), kDefaults, err);
    ASSERT_TRUE(r.settings.has_value()) << err.str();
    EXPECT_EQ(r.settings->transport, c.want.transport);
    EXPECT_EQ(r.settings->addr, c.want.addr);
    EXPECT_EQ(r.settings->run_limit, c.want.run_limit);
    EXPECT_EQ(r.settings->session_idle, c.want.session_idle);
    // A successful read writes nothing to the error stream.
    EXPECT_EQ(err.str(), "");
  }
}

TEST(ProgramTest, HttpBodyAndWriteTimesFromTheEnvironment) {
  std::ostringstream err;
  SettingsOrExit defaults = ReadSettings("kelvrin-mcp", {}, EnvOf({}), kDefaults, err);
  ASSERT_TRUE(defaults.settings.has_value()) << err.str();
  EXPECT_EQ(defaults.settings->body_time, 30s);
  EXPECT_EQ(defaults.settings->write_time, 30s);
  // The body and write variables go through their own millisecond parsing, which also trims
  // spaces: " 2m " gives 2 minutes.
  SettingsOrExit set = ReadSettings("kelvrin-mcp", {},
                                    EnvOf({{"KELVRIN_MCP_BODY_TIMEOUT", " 2m "}, {"KELVRIN_MCP_WRITE_TIMEOUT", "1h"}}),
                                    kDefaults, err);
  ASSERT_TRUE(set.settings.has_value()) << err.str();
  EXPECT_EQ(set.settings->body_time, 2min);
  EXPECT_EQ(set.settings->write_time, 1h);
  EXPECT_EQ(err.str(), "");
}

// Run and session limits accept "0" as none, while the query, body and write times reject it (at
// least 1ms); a negative flag is echoed in its formatted form, so -90s reads back as "-1m30s".
TEST(ProgramTest, MistakesAndHelpEndTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    // Compared as a prefix, so cases ending at ": " leave the parser's own message unchecked.
    std::string says;  // the start of what is written
  } cases[] = {
      {{"-h"}, {}, 0, "Usage of kelvrin-mcp:"},
      {{"-transport", "tcp"}, {}, 2, "unknown --transport \"tcp\" (supported: stdio, http)\n"},
      {{}, {{"KELVRIN_MCP_TRANSPORT", "tcp"}}, 2, "unknown --transport \"tcp\" (supported: stdio, http)\n"},
      {{"--nope"}, {}, 2, "flag provided but not defined: -nope\n"},
      {{"-run-timeout", "-1s"}, {}, 2,
       "invalid value \"-1s\" for flag -run-timeout: must not be negative (0 means no limit)\nUsage of kelvrin-mcp:"},
      {{"--session-idle=-90s"}, {}, 2,
       "invalid value \"-1m30s\" for flag -session-idle: must not be negative (0 means no limit)\n"},
      {{}, {{"KELVRIN_MCP_RUN_TIMEOUT", "-1s"}}, 2,
       "invalid KELVRIN_MCP_RUN_TIMEOUT \"-1s\": must not be negative (0 means no limit)\n"},
      {{}, {{"KELVRIN_MCP_SESSION_IDLE", " -5m "}}, 2,
       "invalid KELVRIN_MCP_SESSION_IDLE \"-5m\": must not be negative (0 means no limit)\n"},
      {{}, {{"KELVRIN_MCP_SESSION_IDLE", "soon"}}, 2, "invalid KELVRIN_MCP_SESSION_IDLE \"soon\": "},
      {{}, {{"KELVRIN_MCP_QUERY_TIMEOUT", "0"}}, 2, "invalid KELVRIN_MCP_QUERY_TIMEOUT \"0\": must be at least 1ms\n"},
      {{}, {{"KELVRIN_MCP_QUERY_TIMEOUT", "later"}}, 2, "invalid KELVRIN_MCP_QUERY_TIMEOUT \"later\": "},
      {{}, {{"KELVRIN_MCP_BODY_TIMEOUT", "0"}}, 2, "invalid KELVRIN_MCP_BODY_TIMEOUT \"0\": must be at least 1ms\n"},
      {{}, {{"KELVRIN_MCP_WRITE_TIMEOUT", "-1s"}}, 2, "invalid KELVRIN_MCP_WRITE_TIMEOUT \"-1s\": must be at least 1ms\n"},
      {{}, {{"KELVRIN_MCP_WRITE_TIMEOUT", "never"}}, 2, "invalid KELVRIN_MCP_WRITE_TIMEOUT \"never\": "},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    SettingsOrExit r = ReadSettings("kelvrin-mcp", c.args, EnvOf(c.env), kDefaults, err);
    EXPECT_FALSE(r.settings.has_value()) << c.says;
    EXPECT_EQ(r.exit_status, c.status) << c.says;
    EXPECT_EQ(err.str().substr(0, c.says.size()), c.says);
  }
}

// Fire is called directly, as the watcher thread would, so the order of registering and firing is
// fully controlled.
TEST(ProgramTest, AStopRunsWhatWaitsForItOnce) {
  // What is registered before the signal runs when it comes; what is
  // registered after it runs at once; forgotten, it runs no more.
  StopSignal stop;
  std::atomic<int> before{0}, after{0};
  stop.OnStop([&] { ++before; });
  EXPECT_FALSE(stop.ctx().Done());
  EXPECT_EQ(stop.signal(), 0);
  stop.Fire(SIGTERM);
  EXPECT_TRUE(stop.ctx().Done());
  EXPECT_EQ(stop.signal(), SIGTERM);
  EXPECT_EQ(before, 1);
  // The signal has already come, so this action runs inside OnStop before it returns.
  stop.OnStop([&] { ++after; });
  EXPECT_EQ(after, 1);
  stop.OnStop(nullptr);
  // With the action forgotten, a second signal cancels nothing new and runs no action, so the
  // count stays at 2.
  stop.Fire(SIGINT);
  EXPECT_EQ(before + after, 2);
}

}  // namespace
}  // namespace kelvrin::mcp
