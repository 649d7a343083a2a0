// The run context in a child process: a signal from outside cancels it and
// ends the child by that signal once the run unwinds; without one, the
// run ends as usual and the signal mask is what it was.
#include "internal/cliutil/run_context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace kelvrin::cliutil {
namespace {

// Runs `body` in a child; its wait status.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(RunContext, SignalCancelsTheRunAndEndsTheProcessByIt) {
  for (int sig : {SIGINT, SIGTERM}) {
    int status = InChild([sig] {
      {
        RunContext run;
        kill(getpid(), sig);
        // Wakes when the watcher cancels the context, not by the time.
        Error err = run.ctx().SleepFor(std::chrono::hours(1));
        if (!err.Is(ErrCanceled()) || run.signal() != sig) return 3;
      }
      return 4;  // not reached: the run ended the process
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << sig << " " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

TEST(RunContext, RunWithoutSignalEndsAsUsual) {
  int status = InChild([] {
    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
      RunContext run;
      if (run.ctx().Done()) return 3;
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    return sigismember(&after, SIGINT) == sigismember(&before, SIGINT) ? 0 : 5;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A process that ignores SIGINT (a background job) keeps ignoring it.
TEST(RunContext, IgnoredSignalIsNotWatched) {
  int status = InChild([] {
    signal(SIGINT, SIG_IGN);
    {
      RunContext run;
      kill(getpid(), SIGINT);
      kill(getpid(), SIGTERM);  // an event to wait for after the ignored one
      (void)run.ctx().SleepFor(std::chrono::hours(1));
      if (run.signal() != SIGTERM) return 3;
    }
    return 4;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace kelvrin::cliutil
