#include "tests/support/process.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/piped_program.h"

namespace kelvrin::testing {
namespace {

const std::string kSh = "/bin/sh";
const std::string kCat = "/bin/cat";

TEST(SandboxRunTest, ExitStatuses) {
  Sandbox sb;
  for (int code : {0, 1, 2, 42, 255}) {
    SCOPED_TRACE(code);
    auto r = sb.Run(kSh, {"-c", "exit " + std::to_string(code)});
    EXPECT_EQ(r.exit_code, code) << r.Describe();
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.error.empty());
  }
}

TEST(SandboxRunTest, SeparatesStreams) {
  Sandbox sb;
  auto r = sb.Run(kSh, {"-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(r.screen.empty());
  std::string d = r.Describe();
  EXPECT_NE(d.find("exit status 3"), std::string::npos) << d;
  EXPECT_NE(d.find("--- stderr (3 bytes) ---\nerr"), std::string::npos) << d;
}

TEST(SandboxRunTest, LargeOutputOnBothStreamsDoesNotBlock) {
  Sandbox sb;
  // stderr first: a runner that read stdout to the end before stderr would
  // deadlock once the stderr pipe is full.
  auto r = sb.Run(kSh, {"-c",
                        "head -c 3000000 /dev/zero | tr '\\0' e >&2; "
                        "head -c 2000000 /dev/zero | tr '\\0' o"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, std::string(2000000, 'o'));
  EXPECT_EQ(r.err, std::string(3000000, 'e'));
}

TEST(SandboxRunTest, StandardInput) {
  Sandbox sb;
  std::string big(1 << 21, 'x');
  big += "end\n";
  auto r = sb.Run(kCat, {}, {.stdin_text = big});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, big);

  // Without text, standard input is empty (not the test's own).
  r = sb.Run(kCat, {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");

  // A program that stops reading early does not hurt the runner.
  r = sb.Run(kSh, {"-c", "head -c 1"}, {.stdin_text = big});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "x");
}

std::vector<std::string> EnvLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(SandboxRunTest, MinimalEnvironment) {
  ::setenv("KELVRIN_API_KEY", "leaked", 1);
  ::setenv("KELVRIN_FIXTURE_INHERIT", "yes", 1);
  Sandbox sb;
  auto r = sb.Run("/usr/bin/env", {});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::vector<std::string> want = {
      "HOME=" + sb.home(),
      "KELVRIN_NO_KEYRING=1",
      "LANG=C.UTF-8",
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "TMPDIR=" + sb.root() + "/tmp",
      "XDG_CACHE_HOME=" + sb.home() + "/.cache",
      "XDG_CONFIG_HOME=" + sb.home() + "/.config",
      "XDG_DATA_HOME=" + sb.home() + "/.local/share",
      "XDG_STATE_HOME=" + sb.home() + "/.local/state",
  };
  for (const auto& [k, v] : SanitizerSettings()) want.push_back(k + "=" + v);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(EnvLines(r.out), want);

  r = sb.Run("/usr/bin/env", {},
             {.env = {{"KELVRIN_API_URL", "http://127.0.0.1:1"}, {"LANG", "C"}},
              .unset_env = {"KELVRIN_NO_KEYRING"},
              .inherit_env = {"KELVRIN_FIXTURE_INHERIT", "KELVRIN_FIXTURE_UNSET"}});
  auto lines = EnvLines(r.out);
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("KELVRIN_API_URL=http://127.0.0.1:1")) << r.out;
  EXPECT_TRUE(has("LANG=C")) << r.out;
  EXPECT_TRUE(has("KELVRIN_FIXTURE_INHERIT=yes")) << r.out;
  EXPECT_EQ(r.out.find("KELVRIN_NO_KEYRING"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("KELVRIN_API_KEY"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("KELVRIN_FIXTURE_UNSET"), std::string::npos) << r.out;
  ::unsetenv("KELVRIN_API_KEY");
  ::unsetenv("KELVRIN_FIXTURE_INHERIT");
}

// Sets variables of this program's environment for one test, and puts back
// what they were.
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* was = std::getenv(name.c_str());
      saved_[name] = was ? std::optional<std::string>(was) : std::nullopt;
      Put(name, value);
    }
  }
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) Put(name, value);
  }

 private:
  static void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every way a test starts a program hands it the test's sanitizer settings
// (and only those set), so that a report of a started program is kept where
// the test's own is and stops the program alike; a test that starts one
// with its own fork and exec starts from BaseEnv, which holds them. A test
// may still take one away by name.
TEST(StartedProgramTest, SanitizerSettingsReachEveryStartedProgram) {
  ScopedVariables given({{"ASAN_OPTIONS", "log_path=/reports/asan:detect_leaks=1"},
                         {"UBSAN_OPTIONS", "halt_on_error=1:log_path=/reports/ubsan"},
                         {"LSAN_OPTIONS", "report_objects=1"},
                         {"TSAN_OPTIONS", std::nullopt}});
  const std::vector<std::string> want = {"ASAN_OPTIONS=log_path=/reports/asan:detect_leaks=1",
                                         "LSAN_OPTIONS=report_objects=1",
                                         "UBSAN_OPTIONS=halt_on_error=1:log_path=/reports/ubsan"};
  // The sanitizer lines of a program's environment, as it printed them.
  auto settings = [](const std::string& printed) {
    std::vector<std::string> found;
    for (const std::string& line : EnvLines(PlainText(printed))) {
      if (line.find("SAN_OPTIONS=") != std::string::npos) found.push_back(line);
    }
    return found;
  };
  auto piped = [](const PipedOptions& options) {
    PipedProgram p("/usr/bin/env", options);
    p.CloseInput();
    std::string out;
    while (auto line = p.ReadLine(kWait)) out += *line + "\n";
    p.Wait(kWait);
    return out;
  };
  Sandbox sb;
  const std::string env = "/usr/bin/env";
  struct Case {
    const char* starter;
    std::function<std::string()> printed;
  } cases[] = {
      {"Sandbox::Run", [&] { return sb.Run(env, {}).out; }},
      {"Sandbox::Run with variables of its own",
       [&] { return sb.Run(env, {}, {.env = {{"LANG", "C"}}, .unset_env = {"KELVRIN_NO_KEYRING"}}).out; }},
      {"Sandbox::Start", [&] { return sb.Start(env, {}).Wait().out; }},
      {"Sandbox::StartOnTerminal", [&] { return sb.StartOnTerminal(env, {}).Wait().screen; }},
      {"PipedProgram from BaseEnv", [&] { return piped({.env = sb.BaseEnv()}); }},
      {"PipedProgram with a whole environment of its own", [&] { return piped({.env = {{"PATH", "/bin"}}}); }},
      {"BaseEnv, for a test's own fork and exec",
       [&] {
         std::string lines;
         for (const auto& [k, v] : sb.BaseEnv()) lines += k + "=" + v + "\n";
         return lines;
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(settings(c.printed()), want) << c.starter;

  EXPECT_EQ(settings(sb.Run(env, {}, {.unset_env = {"ASAN_OPTIONS"}}).out),
            std::vector<std::string>(want.begin() + 1, want.end()));
}

TEST(SandboxRunTest, FoldersAndWorkingDirectory) {
  std::string root;
  {
    Sandbox sb;
    root = sb.root();
    auto r = sb.Run(kSh, {"-c", "pwd; test -d \"$HOME\" && echo home; echo hi > file"});
    EXPECT_EQ(r.out, sb.work_dir() + "\nhome\n");
    EXPECT_EQ(ReadFile(sb.work_dir() + "/file"), "hi\n");

    r = sb.Run(kSh, {"-c", "pwd"}, {.work_dir = sb.home()});
    EXPECT_EQ(r.out, sb.home() + "\n");

    // State survives between runs in the same sandbox.
    r = sb.Run(kCat, {"file"});
    EXPECT_EQ(r.out, "hi\n");
  }
  EXPECT_FALSE(FileExists(root));
}

TEST(SandboxRunTest, StartFailures) {
  Sandbox sb;
  auto r = sb.Run(sb.root() + "/no-such-program", {});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;
  EXPECT_NE(r.Describe().find("could not start"), std::string::npos);

  r = sb.Run(kSh, {"-c", "true"}, {.work_dir = sb.root() + "/missing"});
  EXPECT_NE(r.error.find("work folder"), std::string::npos) << r.error;
}

TEST(SandboxRunTest, TimeoutKillsTheProgram) {
  Sandbox sb;
  auto r = sb.Run(kSh, {"-c", "echo started; exec sleep 60"},
                  {.timeout = std::chrono::milliseconds(50)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_NE(r.Describe().find("timed out"), std::string::npos);
}

TEST(SandboxRunTest, StrayChildrenDoNotHoldTheRunner) {
  Sandbox sb;
  // The background sleep keeps the output pipes open after sh exits.
  auto r = sb.Run(kSh, {"-c", "sleep 60 & echo parent done"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "parent done\n");
}

// A program a test starts begins with every signal handled by default and
// none blocked, whatever the test program was given (a background job of a
// non-interactive shell ignores SIGINT) or the starting thread blocks: tests
// send their programs signals and close their pipes.
TEST(StartedProgramTest, SignalsStartAtTheirDefaults) {
  struct sigaction ignore {}, old_int {}, old_term {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old_int), 0);
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &old_term), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // What the started program itself is given: its own status lines, the
  // signals it blocks and ignores as hexadecimal masks (bit n - 1 for
  // signal n), less those the C library keeps to itself (from 32 up to
  // SIGRTMIN), which a program cannot set.
  const std::string grep = "/bin/grep";
  const std::vector<std::string> args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  auto masks = [](const std::string& status) {
    std::string said;
    for (size_t at = 0, nl; (nl = status.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = status.substr(at, nl - at);
      unsigned long long bits = std::strtoull(line.substr(line.find('\t') + 1).c_str(), nullptr, 16);
      for (int sig = 32; sig < SIGRTMIN; ++sig) bits &= ~(1ULL << (sig - 1));
      said += line.substr(0, line.find('\t')) + " " + std::to_string(bits) + "\n";
    }
    return said;
  };
  Sandbox sb;
  struct Case {
    const char* starter;
    std::function<std::string()> status;
  } cases[] = {
      {"Sandbox", [&] { return sb.Run(grep, args).out; }},
      {"PipedProgram",
       [&] {
         PipedProgram p(grep, {.args = args});
         p.CloseInput();
         std::string out;
         while (auto line = p.ReadLine(kWait)) out += *line + "\n";
         p.Wait(kWait);
         return out;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(masks(c.status()), "SigBlk: 0\nSigIgn: 0\n") << c.starter;
  }

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
}

TEST(ProcessTest, KillWhileRunning) {
  Sandbox sb;
  auto p = sb.Start(kSh, {"-c", "echo ready; exec sleep 60"});
  EXPECT_GT(p.pid(), 0);
  ASSERT_TRUE(p.WaitForStdout("ready\n"));
  EXPECT_TRUE(p.Running());
  p.Kill();
  auto r = p.Wait();
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "ready\n");
  EXPECT_FALSE(p.Running());
  p.Kill();  // harmless once reaped
  EXPECT_EQ(p.Wait().signal, SIGKILL);
}

TEST(ProcessTest, InteractiveStandardInput) {
  Sandbox sb;
  auto p = sb.Start(kCat, {}, {.stdin_text = "first\n", .keep_stdin_open = true});
  ASSERT_TRUE(p.WaitForStdout("first\n"));
  p.TypeLine("second");
  ASSERT_TRUE(p.WaitForStdout("second\n"));
  EXPECT_TRUE(p.Running());
  p.CloseStdin();
  auto r = p.Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "first\nsecond\n");
}

TEST(ProcessTest, LineProtocolOverStdio) {
  Sandbox sb;
  auto p = sb.Start(kSh, {"-c", "while read l; do echo \"re:$l\"; done; printf tail"},
                    {.keep_stdin_open = true});
  p.TypeLine("one");
  EXPECT_EQ(p.ReadStdoutLine(), "re:one");
  p.Write("two\nthree\n");
  EXPECT_EQ(p.ReadStdoutLine(), "re:two");
  EXPECT_EQ(p.ReadStdoutLine(), "re:three");
  p.CloseStdin();
  EXPECT_EQ(p.ReadStdoutLine(), std::nullopt);  // "tail" has no line end
  EXPECT_EQ(p.Wait().out, "re:one\nre:two\nre:three\ntail");
}

TEST(ProcessTest, WaitForOutputStopsAtExit) {
  Sandbox sb;
  auto p = sb.Start(kSh, {"-c", "echo bye >&2"});
  EXPECT_TRUE(p.WaitForStderr("bye"));
  EXPECT_FALSE(p.WaitForStdout("never"));  // returns at exit, not after kWait
  EXPECT_EQ(p.Wait().exit_code, 0);
}

TEST(ProcessTest, DestructionKillsARunningProgram) {
  Sandbox sb;
  pid_t pid;
  {
    auto p = sb.Start(kSh, {"-c", "exec sleep 60"});
    pid = p.pid();
  }
  // Reaped: the pid no longer names our child.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ProgramPathTest, UsesBinDir) {
  const char* old = std::getenv("KELVRIN_BIN_DIR");
  std::string saved = old != nullptr ? old : "";
  ::setenv("KELVRIN_BIN_DIR", "/opt/k/bin", 1);
  EXPECT_EQ(ProgramPath("kelvrin"), "/opt/k/bin/kelvrin");
  ::unsetenv("KELVRIN_BIN_DIR");
  std::string fallback = ProgramPath("kelvrin-mcp");
  EXPECT_EQ(fallback.substr(fallback.size() - 16), "/bin/kelvrin-mcp");
  if (old != nullptr) ::setenv("KELVRIN_BIN_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace kelvrin::testing

namespace kelvrin::testing {
namespace {

TEST(ProcessTest, NoDescriptorsLeak) {
  Sandbox sb;
  sb.Run(kSh, {"-c", "true"});  // warm up anything opened once
  size_t before = OpenDescriptors().size();
  for (int i = 0; i < 5; ++i) {
    sb.Run(kSh, {"-c", "echo x; echo y >&2"}, {.stdin_text = "in"});
    sb.Run(sb.root() + "/missing", {});
    sb.StartOnTerminal(kSh, {"-c", "echo t"}, {}, {}).Wait();
    auto p = sb.Start(kSh, {"-c", "exec sleep 60"}, {.keep_stdin_open = true});
    p.Kill();
    p.Wait();
  }
  EXPECT_EQ(OpenDescriptors().size(), before);
}

// CTest hands every discovered test both the folder of the programs and the
// source tree (tests that read files of the tree need the second when run
// from elsewhere).
TEST(TestEnvironment, CTestGivesBothFolders) {
  if (std::getenv("KELVRIN_BIN_DIR") == nullptr) {
    GTEST_SKIP() << "not run by CTest";
  }
  const char* source = std::getenv("KELVRIN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(FileExists(std::string(source) + "/CMakeLists.txt")) << source;
}

}  // namespace
}  // namespace kelvrin::testing
