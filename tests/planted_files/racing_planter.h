// A child of the test, run as another user, that makes a link at a name
// and takes it away again, over and over, until the test ends: a planter
// racing whatever the program does between looking at the name and using
// it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelvrin::testing {

class RacingPlanter {
 public:
  RacingPlanter(uid_t uid, const std::string& target, const std::string& name) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const char* t = target.c_str();
    const char* n = name.c_str();
    pid_ = fork();
    if (pid_ < 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      close(fds[0]);
      char said = 'n';
      if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
        (void)!write(fds[1], &said, 1);
        _exit(1);
      }
      // Told once the first link was made (or the name held something
      // already, which the test then takes away); a planter that cannot
      // make its link says so and ends.
      said = symlink(t, n) == 0 || errno == EEXIST ? 'y' : 'n';
      (void)!write(fds[1], &said, 1);
      if (said != 'y') _exit(1);
      for (;;) {
        unlink(n);
        (void)!symlink(t, n);
      }
    }
    close(fds[1]);
    char said = 0;
    ssize_t got;
    do {
      got = read(fds[0], &said, 1);
    } while (got < 0 && errno == EINTR);
    close(fds[0]);
    ready_ = got == 1 && said == 'y';
  }
  ~RacingPlanter() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  RacingPlanter(const RacingPlanter&) = delete;
  RacingPlanter& operator=(const RacingPlanter&) = delete;

  // True once the child runs as the other user and has made its first
  // link.
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kelvrin::testing
