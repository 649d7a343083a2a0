// Pieces of a test run in a forked child of the test program: one killed
// where it says it stands, one run as another user.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace kelvrin::testing {

// Runs `body` in a forked child. `body` gets `stop`, which (called in the
// child) tells the parent through a pipe and waits there for good; the
// parent then kills the child with SIGKILL. True when the child was killed
// at `stop`; false when it ended first (it calls _exit(0) after `body`).
inline bool KillChildAtStop(const std::function<void(const std::function<void()>& stop)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(fds[0]);
    const int out = fds[1];
    body([out] {
      char b = 1;
      (void)!write(out, &b, 1);
      for (;;) pause();
    });
    _exit(0);
  }
  close(fds[1]);
  char b = 0;
  ssize_t n;
  do {
    n = read(fds[0], &b, 1);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (n == 1) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return n == 1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs `body` in a forked child and returns what it returned there (by
// convention "" for success, else what failed), with a note when the child
// did not end by itself.
inline std::string RunInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(fds[0]);
    const std::string said = body();
    (void)!write(fds[1], said.data(), said.size());
    _exit(0);
  }
  close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += " (the child did not end by itself)";
  return said;
}

// The same as the user and group `uid` (a child of root changes to it);
// "skip: ..." when the child cannot change its user.
inline std::string RunAsUser(uid_t uid, const std::function<std::string()>& body) {
  return RunInChild([&]() -> std::string {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      return "skip: cannot change the user of a child";
    }
    return body();
  });
}

}  // namespace kelvrin::testing
