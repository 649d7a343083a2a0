// Another user of the machine (nobody, uid and gid 65534) at work beside
// the program under test, for tests run as root: once (AsNobody), or again
// and again while the program runs (Planter).
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kelvrin::testing {

inline constexpr uid_t kNobody = 65534;

// Becomes nobody (in a child process); false where that is refused.
inline bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

// Runs `body` as nobody in a child process; true when it returned true.
inline bool AsNobody(const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(BecomeNobody() && body() ? 0 : 1);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `step` as nobody again and again, in a child process, until the
// planter goes (it is killed and waited for).
class Planter {
 public:
  explicit Planter(const std::function<void()>& step) {
    pid_ = fork();
    if (pid_ == 0) {
      if (!BecomeNobody()) _exit(1);
      for (;;) step();
    }
  }
  ~Planter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Planter(const Planter&) = delete;
  Planter& operator=(const Planter&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace kelvrin::testing
