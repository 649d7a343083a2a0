// Running the built programs as a user would, for end-to-end tests.
//
// A Sandbox is a fresh user account in a temporary folder: HOME, the XDG
// folders and the working folder all live below it, and the environment of
// every program it starts is small and fixed (see Sandbox::BaseEnv). Programs
// are started with fork/exec, never through a shell.
//
//   kelvrin::testing::Sandbox sb;
//   auto r = sb.Run(kelvrin::testing::ProgramPath("kelvrin"), {"version"});
//   ASSERT_EQ(r.exit_code, 0) << r.Describe();
//   EXPECT_EQ(r.out, "...");
//
//   // With standard input and extra variables:
//   auto r2 = sb.Run(path, {"auth", "login", "--with-token"},
//                    {.stdin_text = "secret\n", .env = {{"KELVRIN_API_URL", svc.base_url()}}});
//
//   // Started in the background, then killed:
//   auto p = sb.Start(path, {"sync"});
//   svc.WaitForHeld(1, std::chrono::seconds(10));
//   p.Kill();
//   auto r3 = p.Wait();   // r3.signal == SIGKILL
//
//   // On a terminal (stdin/stdout/stderr on a pseudo-terminal):
//   auto t = sb.StartOnTerminal(path, {"auth", "login"}, {}, {.rows = 40, .cols = 120});
//   ASSERT_TRUE(t.WaitForScreen("Token: ", kWait));
//   ASSERT_TRUE(t.WaitForEcho(false, kWait));
//   t.TypeLine("secret");
//   auto r4 = t.Wait();   // r4.screen holds everything the terminal showed
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kelvrin::testing {

// The built program `name` ("kelvrin", "kelvrin-mcp", "kelvrin-onboard"):
// $KELVRIN_BIN_DIR/name, which CTest sets; when a test program runs by hand,
// <folder of the test program>/../bin/name.
std::string ProgramPath(std::string_view name);

// The sanitizers' settings this test program was given (those of
// ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS and TSAN_OPTIONS that are set),
// which every program a test starts gets too, whatever the build: a report
// of a started program then goes where the test's own goes and stops the
// program alike (scripts/test.sh keeps them all in one folder). A program
// built without a sanitizer ignores them.
std::map<std::string, std::string> SanitizerSettings();

// Generous upper bound for waits in tests. It only limits how long a broken
// test hangs; passing tests never wait for it.
inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(30);

// Waits until `cond` holds, looking again every few milliseconds, for state
// that gives no event to wait on (a count, a file); false when it still does
// not hold after `within`, which only bounds a hang.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = kWait);

// The processor time process `pid` used so far, in clock ticks
// (sysconf(_SC_CLK_TCK) a second); -1 for each when its status is gone.
struct CpuTicks {
  long user = -1, system = -1;
  long total() const { return user < 0 ? -1 : user + system; }
};
CpuTicks ProcessCpuTicks(pid_t pid);
// The processes whose parent is `pid` now (zombies among them).
std::vector<pid_t> ChildProcesses(pid_t pid);
// The processor time of `pid` and of its children: those running now and
// those it has reaped (a server and its query workers, say).
CpuTicks ProcessFamilyCpuTicks(pid_t pid);

struct RunOptions {
  // Written to standard input, which then ends. Without it (and without
  // keep_stdin_open) standard input is /dev/null.
  std::optional<std::string> stdin_text{};
  // Keep standard input open as a pipe after stdin_text, for
  // Process::Write and Process::CloseStdin.
  bool keep_stdin_open = false;
  // Variables added to the base environment, replacing ones of the same name.
  std::map<std::string, std::string> env{};
  // Variables removed from the base environment, e.g. "KELVRIN_NO_KEYRING".
  std::vector<std::string> unset_env{};
  // Variables copied from the test program's own environment when set there
  // (e.g. "DBUS_SESSION_BUS_ADDRESS" inside dbus-run-session).
  std::vector<std::string> inherit_env{};
  // Working folder; empty means the sandbox's work folder.
  std::string work_dir{};
  // Sandbox::Run only: how long to wait before killing the program and
  // reporting timed_out.
  std::chrono::milliseconds timeout = kWait;
};

struct TerminalOptions {
  unsigned short rows = 24;
  unsigned short cols = 80;
  // Which standard streams are on the terminal. Standard input off the
  // terminal follows RunOptions (text or /dev/null); standard output or
  // error off the terminal go to pipes (RunResult::out / err).
  bool stdin_on_terminal = true;
  bool stdout_on_terminal = true;
  bool stderr_on_terminal = true;
  // TERM for the program; empty leaves it unset.
  std::string term = "xterm";
};

struct RunResult {
  // The exit status, or -1 when the program did not exit by itself.
  int exit_code = -1;
  // The signal that ended the program, or 0.
  int signal = 0;
  // True when the program was killed because a wait ran out of time.
  bool timed_out = false;
  // Everything the program wrote to standard output / error through pipes.
  std::string out;
  std::string err;
  // Everything the terminal received (raw bytes: "\r\n" line ends, escape
  // sequences, echoed input). Empty for runs without a terminal.
  std::string screen;
  // Why the program could not be started (missing program, bad work
  // folder); empty when it ran.
  std::string error;

  // A readable summary for assertion messages: status, then each captured
  // stream.
  std::string Describe() const;
};

// A program started in the background. Its output is collected all the time
// (a program never blocks on a full pipe). The program leads its own process
// group; when it ends, whatever it left running in that group is killed.
// Destroying a Process that is still running kills its process group with
// SIGKILL and reaps it.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const;
  // Sends `sig` to the program alone, as `kill -SIG pid` would. Does nothing
  // once the program has been reaped.
  void Signal(int sig);
  void Kill();  // Signal(SIGKILL)
  // True until the program has exited and been reaped.
  bool Running() const;

  // Sends text to standard input: the pipe (RunOptions::keep_stdin_open) or
  // the terminal (as keystrokes). Never blocks.
  void Write(std::string_view text);
  // Types a line on the terminal the way a person does: the text, then the
  // Return key ("\r"). On a pipe, writes text + "\n".
  void TypeLine(std::string_view line);
  // Ends standard input (pipe only; on a terminal type "\x04" instead).
  void CloseStdin();

  // Output collected so far.
  std::string Stdout() const;
  std::string Stderr() const;
  std::string Screen() const;
  // The next complete line of standard output (without its "\n") after the
  // ones already taken; nullopt when none came in time or the program
  // ended. For line protocols spoken over standard input/output.
  std::optional<std::string> ReadStdoutLine(std::chrono::milliseconds timeout = kWait);
  // Wait until the collected output contains `needle`; false when the
  // program ended or the time ran out first.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout = kWait);
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout = kWait);
  bool WaitForScreen(std::string_view needle, std::chrono::milliseconds timeout = kWait);

  // Terminal only: whether the terminal echoes typed input right now, and a
  // wait until it does (on = true) or does not (on = false).
  bool EchoEnabled() const;
  bool WaitForEcho(bool on, std::chrono::milliseconds timeout = kWait);
  // Terminal only: changes the window size (the program gets SIGWINCH).
  void Resize(unsigned short rows, unsigned short cols);

  // Waits for the program to exit and its output to end. When `timeout`
  // runs out, kills the process group and reports timed_out. May be called
  // again; later calls return the same result.
  RunResult Wait(std::chrono::milliseconds timeout = kWait);
  // Ends the program as a service manager stops a service: SIGTERM, then
  // Wait(timeout). It ends through its own shutdown, where a sanitizer's
  // check at exit still runs (SIGKILL skips it); timed_out says it did not
  // and was killed.
  RunResult Terminate(std::chrono::milliseconds timeout = kWait);

  struct State;

 private:
  friend class Sandbox;
  explicit Process(std::unique_ptr<State> state);
  void Close();
  std::unique_ptr<State> state_;
};

// What a person would read in terminal output: escape sequences (colours,
// cursor movement, titles) removed and "\r\n" turned into "\n".
std::string PlainText(std::string_view screen);

class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // <root>/home and <root>/work are created; the XDG folders are not (the
  // programs must create what they need).
  const std::string& root() const { return dir_.path(); }
  std::string home() const { return dir_.Join("home"); }
  std::string work_dir() const { return dir_.Join("work"); }
  std::string config_home() const { return home() + "/.config"; }
  std::string cache_home() const { return home() + "/.cache"; }
  std::string data_home() const { return home() + "/.local/share"; }
  std::string state_home() const { return home() + "/.local/state"; }

  // The environment every program starts from:
  //   PATH=/usr/local/bin:/usr/bin:/bin, HOME, XDG_CONFIG_HOME,
  //   XDG_CACHE_HOME, XDG_DATA_HOME, XDG_STATE_HOME (the folders above),
  //   TMPDIR=<root>/tmp, LANG=C.UTF-8, KELVRIN_NO_KEYRING=1,
  //   and the test program's SanitizerSettings().
  // Nothing else is inherited from the test program unless asked for.
  std::map<std::string, std::string> BaseEnv() const;

  // Runs `program` (a path; no PATH search) with `args` to the end, with
  // standard output and error captured through pipes.
  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                const RunOptions& options = {}) const;
  // The same, in the background.
  Process Start(const std::string& program, const std::vector<std::string>& args,
                const RunOptions& options = {}) const;
  // In the background with streams on a new pseudo-terminal, which becomes
  // the program's controlling terminal (the program leads a new session).
  Process StartOnTerminal(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options = {},
                          const TerminalOptions& terminal = {}) const;

 private:
  TempDir dir_;
};

}  // namespace kelvrin::testing
