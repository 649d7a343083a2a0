// For the tests of writers that a sweep must never take a file from: a
// writer run in a child process and stopped (SIGSTOP, as Ctrl-Z stops it)
// again and again, at whatever point of a write each stop finds it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "internal/base/error.h"

namespace kelvrin::trustedfs {

// Runs `write` `times` times in a child, stopping the child again and
// again until it ends and calling `at_stop` at each stop. "" when every
// write succeeded, else what went wrong (the write that failed and its
// error on standard error, and the number of stops).
inline std::string WriteWhileStopped(int times, const std::function<Error()>& write,
                                     const std::function<void()>& at_stop) {
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    for (int i = 0; i < times; ++i) {
      if (Error e = write()) {
        fprintf(stderr, "write %d: %s\n", i, e.message().c_str());
        _exit(1);
      }
    }
    _exit(0);
  }
  int status = 0;
  int stops = 0;
  for (;;) {
    kill(child, SIGSTOP);
    if (waitpid(child, &status, WUNTRACED) != child) return "waitpid failed";
    if (!WIFSTOPPED(status)) break;  // it ended
    ++stops;
    at_stop();
    kill(child, SIGCONT);
    // A moment for the writes to go on (one that syncs nothing is seldom
    // held in the kernel when the next stop comes): the stops only pace
    // them, whatever point of a write each one finds.
    usleep(200);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "the writer ended with status " + std::to_string(status) + " after " + std::to_string(stops) + " stops";
}

}  // namespace kelvrin::trustedfs
