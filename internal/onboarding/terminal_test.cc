#include "internal/onboarding/terminal.h"

#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace kelvrin::onboarding {
namespace {

// Reads one line from a pipe that holds `input` and then ends.
Result<std::string> ReadFromPipe(const std::string& input) {
  int fds[2];
  if (pipe(fds) != 0) return Error("pipe");
  (void)!write(fds[1], input.data(), input.size());
  close(fds[1]);
  auto line = readTerminalLine(fds[0]);
  close(fds[0]);
  return line;
}

TEST(OnboardReadTerminalLineTest, Cases) {
  struct Case {
    std::string input;
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"approve abc\n", "approve abc", ""},
      {"approve abc\r\n", "approve abc", ""},
      {"a\rb\n", "ab", ""},
      {"\n", "", ""},
      {std::string(1024, 'k') + "\n", std::string(1024, 'k'), ""},
      {std::string(1025, 'k') + "\n", "", "terminal input exceeded limit"},
      {"no line feed", "", "terminal input failed"},
      {"", "", "terminal input failed"},
      {"first\nsecond\n", "first", ""},
  };
  for (const Case& c : cases) {
    auto line = ReadFromPipe(c.input);
    EXPECT_EQ(line.error().message(), c.error) << c.input.substr(0, 20);
    if (line.ok()) {
      EXPECT_EQ(*line, c.line);
    }
  }
}

TEST(OnboardTerminalTest, PrivateLineOnPseudoTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(terminalInput(slave));
  const std::string typed = "s3cret-key\r";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  auto line = readPrivateLine(slave);
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "s3cret-key");
  struct termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO) << "echo restored";
  close(master);
  close(slave);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(terminalInput(fds[0]));
  EXPECT_EQ(readPrivateLine(fds[0]).error().message(), "private terminal required");
  close(fds[0]);
  close(fds[1]);
}

// What a caught signal does to a prompt, each in a child process of its own
// (the signal caught stays noted in a process): it ends a read that waits
// for a line that never comes, whether it came before the read began to
// wait or during the wait; a private read gives echo back; the signal is
// noted; once the prompt is over, the signal acts as it did before it; and a
// signal the process ignores stays ignored.
TEST(OnboardPromptInterruptsTest, ASignalEndsTheReadAndTheNoteStays) {
  struct Case {
    const char* name;
    int signal;
    bool pty;           // the private read on a pseudo-terminal, else a line read from a pipe
    bool from_outside;  // sent by another process, whenever it gets there; else raised before the read
  };
  const Case cases[] = {
      {"SIGINT before a line read", SIGINT, false, false},
      {"SIGTERM during a line read", SIGTERM, false, true},
      {"SIGHUP during a private read", SIGHUP, true, true},
      {"SIGINT during a private read", SIGINT, true, true},
      {"SIGQUIT before a line read", SIGQUIT, false, false},
      {"SIGQUIT during a private read", SIGQUIT, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(c.signal, SIG_DFL);  // whatever the test runner left it at
      const struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT's own action at the end
      int master = -1, in = -1, writer = -1;
      if (c.pty) {
        if (openpty(&master, &in, nullptr, nullptr, nullptr) != 0) _exit(10);
      } else {
        int fds[2];
        if (pipe(fds) != 0) _exit(10);
        in = fds[0];
        writer = fds[1];  // kept open: the line never comes, and never ends
      }
      Result<std::string> line = Error("not read");
      {
        PromptInterrupts interrupts;
        if (c.from_outside) {
          pid_t sender = fork();
          if (sender == 0) {
            kill(getppid(), c.signal);
            _exit(0);
          }
        } else {
          raise(c.signal);
        }
        line = c.pty ? readPrivateLine(in) : readTerminalLine(in);
      }
      if (line.ok() || line.error().message() != "terminal input interrupted") _exit(11);
      if (PromptInterrupt() != c.signal) _exit(12);
      struct termios t;
      if (c.pty && (tcgetattr(in, &t) != 0 || (t.c_lflag & ECHO) == 0)) _exit(13);
      // Past the prompt: the signal's own action again (the process ends by it).
      raise(c.signal);
      (void)writer;
      (void)master;
      _exit(14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), c.signal);
  }
}

// A program interrupted at a prompt ends by the signal caught, and
// Ctrl-\ (SIGQUIT) leaves no core file of a process that held the key,
// even where core files are allowed.
TEST(OnboardPromptInterruptsTest, TheProgramEndsByTheSignalWithoutACoreFile) {
  kelvrin::testing::TempDir dir;
  for (int sig : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(sig, SIG_DFL);
      struct rlimit core {};
      if (getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = core.rlim_max;
        setrlimit(RLIMIT_CORE, &core);
      }
      if (chdir(dir.path().c_str()) != 0) _exit(10);
      int fds[2];
      if (pipe(fds) != 0) _exit(10);
      Result<std::string> line = Error("not read");
      {
        PromptInterrupts interrupts;
        raise(sig);
        line = readTerminalLine(fds[0]);
      }
      if (line.ok() || PromptInterrupt() != sig) _exit(11);
      EndByPromptInterrupt();
      _exit(12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(WCOREDUMP(status));
  }
  EXPECT_TRUE(kelvrin::testing::ListDir(dir.path()).empty());
}

TEST(OnboardPromptInterruptsTest, AnIgnoredSignalStaysIgnoredAndAnotherHandlerComesBack) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGHUP, SIG_IGN);
    struct sigaction mine {};
    mine.sa_handler = [](int) {};
    sigemptyset(&mine.sa_mask);
    sigaction(SIGTERM, &mine, nullptr);
    int fds[2];
    if (pipe(fds) != 0) _exit(10);
    if (write(fds[1], "yes\n", 4) != 4) _exit(10);
    Result<std::string> line = Error("not read");
    {
      PromptInterrupts interrupts;
      raise(SIGHUP);  // ignored: the line is read
      line = readTerminalLine(fds[0]);
    }
    if (!line.ok() || *line != "yes" || PromptInterrupt() != 0) _exit(11);
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    if (now.sa_handler != mine.sa_handler) _exit(12);
    sigaction(SIGHUP, nullptr, &now);
    if (now.sa_handler != SIG_IGN) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvrin::onboarding
