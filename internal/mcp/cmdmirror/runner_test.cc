/*
 * Tests the runner in two groups. The first covers pure argument shaping: options built from tool
 * arguments, the token rule for the iframe generators, the word splitter and the sibling
 * candidates. The second runs shell scripts written into a temporary directory as the program and
 * checks the child's environment and argv, refusals made before anything starts, failure texts,
 * cancellation, process-group kills, KillRunningCommands, the time limit, the output cap and
 * draining of both pipes. RunnerTest gives every child only a PATH. The kill tests read /proc to
 * see whether a pid has ended.
 */
#include "internal/mcp/cmdmirror/runner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/jsontext/json.h"
#include "internal/textfmt/textfmt.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::mcp::cmdmirror {
namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

TEST(RunnerArgsTest, OptionsFromArguments) {
  json args{{"json", true}, {"quiet", false}, {"limit", 5.0}, {"tags", {"a", "b"}}, {"name", ""},
            {"n", nullptr}, {"empty", json::array()}, {"big", 1e21}, {"tenth", 0.1},
            {"obj", {{"b", 1.0}, {"a", "x"}}}, {"mixed", {1.5, true, nullptr}}};
  // Keys are visited in byte order. false, "", null and the empty array produce nothing. 5.0
  // prints as "5", and 1e21 prints with all its digits. A mixed array joins its items' generic
  // text with commas, null giving "<nil>". An object prints as map[...] with its keys sorted.
  EXPECT_EQ(cliArgsFromMCP(args),
            (Args{"--big", "1000000000000000000000", "--json", "--limit", "5", "--mixed", "1.5,true,<nil>",
                  "--obj", "map[a:x b:1]", "--tags", "a,b", "--tenth", "0.1"}));
  json reserved{{"config", "/x"}, {"base-url", "u"}, {"profile", "p"}, {"deliver", "file:x"},
                {"client", "c"}, {"deliver=x", "y"}, {"args", "a"}, {"token", "t"}, {"ok", "1"}};
  // Every reserved name is dropped, and so is "deliver=x", because the part before its "=" is
  // reserved. "token" is always dropped here.
  EXPECT_EQ(cliArgsFromMCP(reserved), (Args{"--ok", "1"}));
  // Arguments that are not an object give no options at all.
  EXPECT_EQ(cliArgsFromMCP(json::array({1})), Args{});
}

// Arguments decode with numbers no double holds as number text: the flag
// gets the number's own digits.
TEST(RunnerArgsTest, NumbersNoDoubleHoldsKeepTheirDigits) {
  // None of these four numbers decodes exactly to a double. Decoded with keep_inexact_numbers,
  // each one reaches the flag as its original text.
  for (const char* n : {"9007199254740993", "12345678901234567890", "1E+400", "3.14159265358979323846264"}) {
    auto args = jsontext::Decode(std::string(R"({"offer-id":)") + n + "}",
                                 {.numbers_as_double = true, .keep_inexact_numbers = true});
    ASSERT_TRUE(args.ok()) << n;
    EXPECT_EQ(cliArgsFromMCP(*args), (Args{"--offer-id", n})) << n;
  }
}

TEST(RunnerArgsTest, TokenOnlyForTheTwoGenerators) {
  json args{{"token", "tok"}, {"x", "1"}};
  // The token is added after the other options, and only when the path is exactly iframe
  // generate-url or iframe generate-html.
  EXPECT_EQ(cliArgsForCommand(args, {"iframe", "generate-url"}), (Args{"--x", "1", "--token", "tok"}));
  EXPECT_EQ(cliArgsForCommand(args, {"iframe", "generate-html"}), (Args{"--x", "1", "--token", "tok"}));
  EXPECT_EQ(cliArgsForCommand(args, {"iframe", "generate-link"}), (Args{"--x", "1"}));
  // An empty token or a non-string token adds nothing.
  EXPECT_EQ(cliArgsForCommand(json{{"token", ""}}, {"iframe", "generate-url"}), Args{});
  EXPECT_EQ(cliArgsForCommand(json{{"token", 5}}, {"iframe", "generate-url"}), Args{});
}

TEST(RunnerArgsTest, SplitShellArgs) {
  struct Case {
    const char* in;
    Args want;
  } cases[] = {
      {R"(a "b c" 'd e' f\ g)", {"a", "b c", "d e", "f g"}},
      {"x '' y", {"x", "y"}},
      {"trail\\", {"trail\\"}},
      {"'a\\b' \"c\\\"d\"", {"a\\b", "c\"d"}},
      {" \t ", {}},
      {"\"open quote rest", {"open quote rest"}},
      {"line\nfeed", {"line\nfeed"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitShellArgs(c.in), c.want) << c.in;
}

TEST(RunnerArgsTest, Candidates) {
  EXPECT_EQ(siblingCLICandidates("linux", "/opt/k/bin/kelvrin-mcp"), Args{"/opt/k/bin/kelvrin"});
  // On Windows the .exe name is tried before the bare name.
  EXPECT_EQ(siblingCLICandidates("windows", "/opt/k/kelvrin-mcp.exe"),
            (Args{"/opt/k/kelvrin.exe", "/opt/k/kelvrin"}));
}

class RunnerTest : public ::testing::Test {
 protected:
  // A stand-in for kelvrin: prints its arguments one per line, and fails
  // on request.
  std::string Script(const std::string& body) {
    // The counter gives each script a name of its own within the directory.
    std::string path = dir.Join("fake-kelvrin-" + std::to_string(n++));
    kelvrin::testing::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  kelvrin::testing::TempDir dir;
  int n = 0;
  // The children's environment: whatever else the test process has is not
  // theirs.
  base::Environment env{{"PATH", "/usr/bin:/bin"}};
};

TEST_F(RunnerTest, TheChildGetsTheGivenEnvironment) {
  std::string prog = Script(R"(printf '%s|%s\n' "$KELVRIN_CHILD_MARK" "${HOME-unset}")");
  env.Set("KELVRIN_CHILD_MARK", "given");
  auto r = RunCLICommand(cliutil::Context::Background(), prog, {}, env);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // HOME prints as "unset", because the child's environment holds only PATH and the mark, not the
  // test process's variables.
  EXPECT_EQ(*r, "given|unset\n");
}

TEST_F(RunnerTest, ArgumentsReachTheChildAsGiven) {
  // The script prints each argument in brackets, and prints a stdin line only if something can be
  // read. No such line appears, so the child's standard input is empty.
  std::string prog = Script(R"(for a in "$@"; do printf '[%s]\n' "$a"; done; if read x; then echo "stdin:$x"; fi)");
  tool::ToolResult r = shellOutToCLI({"sync"}, prog, cliutil::Context::Background(),
                               json{{"json", true}, {"quiet", false}, {"limit", 5}, {"tags", {"a", "b"}},
                                    {"name", ""}, {"args", "one 'two $(rm -rf x)' \"; echo\""}},
                               env);
  ASSERT_FALSE(r.is_error) << r.text;
  // The command path comes first, then options in key order, then the split words. Text such as
  // "$(...)" and "; echo" arrives as literal argument text and is never run by a shell.
  EXPECT_EQ(r.text, "[sync]\n[--json]\n[--limit]\n[5]\n[--tags]\n[a,b]\n[one]\n[two $(rm -rf x)]\n[; echo]\n");
}

TEST_F(RunnerTest, FlagLikePositionalWordsAreRefused) {
  std::string prog = Script("touch " + dir.Join("ran"));
  tool::ToolResult r = shellOutToCLI({"tail"}, prog, cliutil::Context::Background(),
                               json{{"args", "a --follow=false"}}, env);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text,
            "flag-like argument \"--follow=false\" not allowed in positional args field; use structured "
            "tool parameters instead");
  // The refusal happens before the start, so the script never creates its marker file.
  EXPECT_FALSE(kelvrin::testing::FileExists(dir.Join("ran")));
  r = shellOutToCLI({"tail"}, prog, cliutil::Context::Background(), json{{"args", "   "}}, env);
  // Positional text made only of spaces adds no words, and the run goes ahead.
  EXPECT_FALSE(r.is_error) << r.text;
}

// A C string ends at its first NUL, so a NUL anywhere in a parameter would
// run the command with a shorter value than the one given: refused, the
// parameter named, nothing run.
TEST_F(RunnerTest, ParametersHoldingNulAreRefused) {
  std::string prog = Script("touch " + dir.Join("ran"));
  const std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    json args;
    std::string param;
  } cases[] = {
      {"text", json{{"uid", nul}, {"json", true}}, "uid"},
      {"positional words", json{{"args", "x " + nul}}, "args"},
      {"token", json{{"token", nul}}, "token"},
      {"list item", json{{"tags", {"ok", nul}}}, "tags"},
      {"object member", json{{"obj", {{"k", nul}}}}, "obj"},
      {"object key", json{{"obj", {{nul, 1}}}}, "obj"},
      {"parameter name", json{{nul, "v"}}, nul},
  };
  for (const Case& c : cases) {
    // The iframe generate-url path is used so that the token case is one that would otherwise be
    // passed on.
    tool::ToolResult r = shellOutToCLI({"iframe", "generate-url"}, prog, cliutil::Context::Background(), c.args, env);
    EXPECT_TRUE(r.is_error) << c.name;
    // The name reported is always the top-level key, even when the NUL sits in a nested item, a
    // member or a member's key.
    EXPECT_EQ(r.text, "parameter " + textfmt::Quote(c.param) +
                          " holds a NUL character (\\u0000), which a command-line argument cannot carry; remove it")
        << c.name;
  }
  EXPECT_FALSE(kelvrin::testing::FileExists(dir.Join("ran")));
  auto direct = RunCLICommand(cliutil::Context::Background(), prog, {"ok", nul}, env);
  ASSERT_FALSE(direct.ok());
  // RunCLICommand makes its own check before starting anything, and counts arguments from 1.
  EXPECT_EQ(direct.error().message(), "cli " + prog + ": argument 2 holds a NUL character, which a command line cannot carry");
  EXPECT_FALSE(kelvrin::testing::FileExists(dir.Join("ran")));
}

TEST_F(RunnerTest, FailuresCarryStatusAndOutput) {
  std::string errProg = Script("echo out; echo '  bad flag  ' >&2; exit 3");
  auto r = RunCLICommand(cliutil::Context::Background(), errProg, {}, env);
  ASSERT_FALSE(r.ok());
  // Standard error is preferred to standard output and is trimmed of surrounding spaces.
  EXPECT_EQ(r.error().message(), "cli " + errProg + ": exit status 3 (stderr: bad flag)");
  std::string outProg = Script(R"(echo '{"error":"x"}'; exit 1)");
  r = RunCLICommand(cliutil::Context::Background(), outProg, {}, env);
  ASSERT_FALSE(r.ok());
  // With nothing on standard error, the trimmed standard output is quoted instead.
  EXPECT_EQ(r.error().message(), "cli " + outProg + ": exit status 1 (output: {\"error\":\"x\"})");
  std::string quiet = Script("exit 4");
  r = RunCLICommand(cliutil::Context::Background(), quiet, {}, env);
  EXPECT_EQ(r.error().message(), "cli " + quiet + ": exit status 4");
  std::string missing = dir.Join("nope");
  r = RunCLICommand(cliutil::Context::Background(), missing, {}, env);
  // A program that cannot be started reports fork/exec with the text of the errno.
  EXPECT_EQ(r.error().message(), "cli " + missing + ": fork/exec " + missing + ": no such file or directory");
}

// True once the process is gone or only a zombie waiting to be reaped.
bool Ended(pid_t pid) {
  std::string stat = kelvrin::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The state letter follows the ") " that closes the command name. rfind is used because the name
  // itself may contain ')'. A file that cannot be read means the process is gone.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool EventuallyEnded(pid_t pid) {
  return kelvrin::testing::Eventually([&] { return Ended(pid); });
}

pid_t PidFrom(const std::string& file) {
  std::string text = kelvrin::testing::ReadFile(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

TEST_F(RunnerTest, CancellingTheCallKillsTheChildAndWhatItStarted) {
  // The child starts a process of its own, says so, and waits for it. The
  // call is cancelled once the grandchild's pid is written, which is after
  // "started" is in the pipe: what the child printed before the cancel is
  // kept.
  std::string pidFile = dir.Join("grandchild");
  // The sleep is started in the background, "started" is printed, the pid is written and the shell
  // waits. The cancel comes only after the pid file exists, so "started" is already in the pipe.
  std::string prog = Script("sleep 60 & p=$!; echo started; echo $p > " + pidFile + "; wait");
  cliutil::Context ctx;
  std::thread canceller([&] {
    while (kelvrin::testing::ReadFile(pidFile).empty()) ctx.SleepFor(std::chrono::milliseconds(5));
    ctx.Cancel();
  });
  auto r = RunCLICommand(ctx, prog, {}, env);
  canceller.join();
  ASSERT_FALSE(r.ok());
  // A cancelled run reports the context's error message, followed by the output captured before
  // the kill.
  EXPECT_EQ(r.error().message(), "cli " + prog + ": context canceled (output: started)");
  pid_t grandchild = PidFrom(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(EventuallyEnded(grandchild));
}

TEST_F(RunnerTest, NothingTheCommandStartedOutlivesIt) {
  std::string pidFile = dir.Join("left");
  // The sleep's output goes to /dev/null, so the pipes close once the shell exits. The kill of the
  // group that follows at reaping is what ends the sleep.
  std::string prog = Script("sleep 60 >/dev/null 2>&1 & echo $! > " + pidFile + "; echo done");
  auto r = RunCLICommand(cliutil::Context::Background(), prog, {}, env);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "done\n");
  pid_t left = PidFrom(pidFile);
  ASSERT_GT(left, 0);
  EXPECT_TRUE(EventuallyEnded(left));
}

TEST_F(RunnerTest, KillRunningCommandsEndsEveryRunInProgress) {
  std::string pidFile = dir.Join("started");
  // exec makes sleep the group leader itself, so $$ is the pid that gets killed.
  std::string prog = Script("echo $$ > " + pidFile + "; exec sleep 60");
  Result<std::string> r = std::string();
  std::thread run([&] { r = RunCLICommand(cliutil::Context::Background(), prog, {}, env); });
  EXPECT_TRUE(kelvrin::testing::Eventually([&] { return !kelvrin::testing::ReadFile(pidFile).empty(); }));
  KillRunningCommands();
  run.join();
  ASSERT_FALSE(r.ok());
  // Neither a cancel nor the time limit marked the run as killed, so the text comes from the
  // signal in the wait status.
  EXPECT_EQ(r.error().message(), "cli " + prog + ": signal: killed");
  // With no groups left listed, this call only sets the stop flag again.
  KillRunningCommands();  // nothing left to kill

  // A run started after the stop is killed as soon as it starts.
  auto late = RunCLICommand(cliutil::Context::Background(), prog, {}, env);
  // Runs are allowed again before the asserts, so a failing ASSERT cannot leave later tests with
  // every start killed.
  AllowRunningCommandsAgain();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "cli " + prog + ": signal: killed");
}

TEST_F(RunnerTest, ARunPastItsTimeLimitIsStoppedAndSaysSo) {
  std::string prog = Script("echo partial; exec sleep 60");
  RunLimits limits;
  // On a loaded machine the limit can pass before the shell has printed
  // anything; then the same run is tried with a longer one.
  Result<std::string> r = std::string();
  std::string said;
  // The limit grows 200 ms, 800 ms, 3.2 s, 12.8 s, 51.2 s, and the loop stops at the first run
  // whose text ends with the partial output.
  for (limits.time_limit = std::chrono::milliseconds(200); limits.time_limit <= std::chrono::seconds(60);
       limits.time_limit *= 4) {
    r = RunCLICommand(cliutil::Context::Background(), prog, {}, env, limits);
    ASSERT_FALSE(r.ok());
    said = r.error().message();
    if (said.ends_with("(output: partial)")) break;
  }
  // After a timeout, non-empty standard output is quoted even when standard error is not empty.
  EXPECT_EQ(said, "cli " + prog + ": stopped after its time limit of " + textfmt::FormatDuration(limits.time_limit) +
                      " (KELVRIN_MCP_RUN_TIMEOUT or -run-timeout changes it) (output: partial)");
  // As a tool result it is a failure with the same text (what the shell
  // printed in time aside).
  tool::ToolResult t = shellOutToCLI({"tail"}, prog, cliutil::Context::Background(), json::object(), env, limits);
  EXPECT_TRUE(t.is_error);
  // Only the part before " (output: " is compared, because the shell may not have printed anything
  // before this second run was stopped.
  std::string stopped = said.substr(0, said.find(" (output: "));
  EXPECT_EQ(t.text.substr(0, stopped.size()), stopped);
}

TEST_F(RunnerTest, OutputBeyondTheCapIsDroppedWithANote) {
  // 3000 lines of 50 x's plus a newline make 51 bytes each, 153000 in all.
  std::string prog = Script("i=0; while [ $i -lt 3000 ]; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
                            "i=$((i+1)); done");
  RunLimits limits;
  limits.max_output = 102;
  auto r = RunCLICommand(cliutil::Context::Background(), prog, {}, env, limits);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A cap of 102 keeps exactly two lines, 2 × 51 bytes. The note is appended after the kept text
  // and begins with its own newline.
  EXPECT_EQ(*r, std::string(50, 'x') + "\n" + std::string(50, 'x') + "\n\n" +
                    "[output cut: kept the first 102 of 153000 bytes]");
  // Failures are cut the same way.
  std::string failing = Script("i=0; while [ $i -lt 100 ]; do echo eeeeeeeeee >&2; i=$((i+1)); done; exit 2");
  auto f = RunCLICommand(cliutil::Context::Background(), failing, {}, env, limits);
  ASSERT_FALSE(f.ok());
  std::string kept;
  for (int i = 0; i < 9; ++i) kept += "eeeeeeeeee\n";
  kept += "eee";
  EXPECT_EQ(f.error().message(), "cli " + failing + ": exit status 2 (stderr: " + kept +
                                     ")\n[output cut: kept the first 102 of 1100 bytes]");
}

TEST_F(RunnerTest, LargeOutputOnBothStreamsDoesNotBlock) {
  // Each stream carries far more than a pipe buffer holds. Both are polled together, so the child
  // never blocks on a full stderr pipe while stdout is being read, and the run ends normally.
  std::string prog = Script("i=0; while [ $i -lt 3000 ]; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
                            "echo yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy >&2; i=$((i+1)); done");
  auto r = RunCLICommand(cliutil::Context::Background(), prog, {}, env);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->size(), 3000u * 51u);
}

}  // namespace
}  // namespace kelvrin::mcp::cmdmirror
