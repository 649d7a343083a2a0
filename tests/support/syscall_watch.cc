/*
 * Watches a test's program from a forked tracer process that seizes it with ptrace and resumes it
 * from one system-call stop to the next. At the return of the first call that matches a
 * SyscallMatch, the tracer kills the program, or sends it SIGSTOP and detaches. The tracer reports
 * over a pipe, one byte per event: attached, refused (followed by the errno), done, or ended. The
 * watch reads those bytes with waits cut to the test's time limit. Attached must take the first
 * byte before Done can take the next, so Done calls Attached first, and Attached remembers its
 * answer.
 */
#include "tests/support/syscall_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/proc_file.h"
#include "tests/support/time_limit.h"

namespace kelvrin::testing {

namespace {

// What the tracer tells, one byte each.
constexpr char kAttached = 'A', kRefused = 'E', kDone = 'D', kEnded = 'X';

// An entry stop matches when the call number and every given argument are equal. For first_byte,
// one byte is read from the program's memory at the address in argument 1, and a failed read
// counts as no match.
bool matches(pid_t pid, const SyscallMatch& m, const __ptrace_syscall_info& info) {
  if (static_cast<long>(info.entry.nr) != m.nr) return false;
  for (int i = 0; i < 6; ++i) {
    if (m.args[i] && *m.args[i] != info.entry.args[i]) return false;
  }
  if (m.first_byte) {
    unsigned char b = 0;
    iovec local{&b, 1}, remote{reinterpret_cast<void*>(info.entry.args[1]), 1};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != 1 || b != *m.first_byte) return false;
  }
  return true;
}

// The tracer, in a forked child of a test program that has threads: only
// system calls here. Tells `out` how it goes, and ends.
[[noreturn]] void trace(pid_t pid, const SyscallMatch& m, AtSyscall then, int out) {
  auto say = [out](char c) { (void)!write(out, &c, 1); };
  // TRACESYSGOOD sets bit 0x80 in the signal of syscall stops, so they differ from a real SIGTRAP.
  // SEIZE leaves the program running, so INTERRUPT stops it at a point the tracer can wait for.
  if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACESYSGOOD))) != 0 ||
      ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
    // errno is saved before say's write can change it, then sent after the refusal byte for
    // Attached to read.
    const int err = errno;
    say(kRefused);
    (void)!write(out, &err, sizeof err);
    _exit(1);
  }
  int st = 0;
  if (waitpid(pid, &st, __WALL) != pid || !WIFSTOPPED(st)) {
    say(kEnded);
    _exit(1);
  }
  say(kAttached);
  // True while the last entry stop matched, so the next exit stop is that call's return.
  bool armed = false;
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0) break;
    deliver = 0;
    if (waitpid(pid, &st, __WALL) != pid || !WIFSTOPPED(st)) break;
    const int sig = WSTOPSIG(st);
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      // If the syscall info cannot be read, the stop is skipped and the program is resumed.
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) continue;
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        armed = matches(pid, m, info);
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && armed) {
        // Back from the call, before a further instruction of its own.
        if (then == AtSyscall::kKill) {
          kill(pid, SIGKILL);
        } else {
          // SIGSTOP is queued while the program is still held at its exit stop, so once detached
          // it takes the signal and stops before running on.
          kill(pid, SIGSTOP);
          ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        }
        say(kDone);
        _exit(0);
      }
    } else if ((st >> 16) != PTRACE_EVENT_STOP) {
      deliver = sig;  // a signal for the program: it gets it
    }
  }
  say(kEnded);
  _exit(1);
}

// The state letter of /proc/<pid>/stat ('T' stopped), or 0.
char stateOf(pid_t pid) {
  const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

}  // namespace

// Matches pwrite64(any fd, buf, 1, 0) where buf[0] is 0.
SyscallMatch InPlaceMark() {
  SyscallMatch m;
  m.nr = SYS_pwrite64;
  m.args[2] = 1;
  m.args[3] = 0;
  m.first_byte = 0;
  return m;
}

SyscallWatch::SyscallWatch(pid_t pid, const SyscallMatch& match, AtSyscall then) : pid_(pid), then_(then) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    attached_ = "pipe: " + std::string(std::strerror(errno));
    return;
  }
  tracer_ = fork();
  // The child closes the read end and never returns from trace.
  if (tracer_ == 0) {
    close(fds[0]);
    trace(pid, match, then, fds[1]);
  }
  close(fds[1]);
  from_tracer_ = fds[0];
  if (tracer_ < 0) attached_ = "fork: " + std::string(std::strerror(errno));
}

SyscallWatch::~SyscallWatch() {
  if (tracer_ > 0) {
    kill(tracer_, SIGKILL);  // a tracer that dies lets its program go
    while (waitpid(tracer_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (from_tracer_ >= 0) close(from_tracer_);
}

// Returns 0 on a timeout, on a poll error, or once the tracer has exited and the pipe reads end of
// file.
char SyscallWatch::next(std::chrono::milliseconds within) {
  pollfd p{from_tracer_, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, static_cast<int>(Bounded(within).count()));
  } while (n < 0 && errno == EINTR);
  char c = 0;
  if (n == 1 && read(from_tracer_, &c, 1) == 1) return c;
  return 0;
}

std::string SyscallWatch::Attached() {
  // After the first call, the saved answer is returned. A pipe or fork failure also returns its
  // saved message.
  if (asked_ || tracer_ < 0) return attached_;
  asked_ = true;
  const char c = next(kWait);
  if (c == kAttached) return attached_ = "";
  if (c == kRefused) {
    int err = 0;
    if (read(from_tracer_, &err, sizeof err) != sizeof err) err = 0;
    if (err == ESRCH) return attached_ = "the program ended before it was traced";
    return attached_ = "ptrace is refused here: " + std::string(std::strerror(err));
  }
  // A timeout, an ended byte, or a closed pipe all read as the program having ended.
  return attached_ = "the program ended before it was traced";
}

bool SyscallWatch::Done(std::chrono::milliseconds within) {
  if (!Attached().empty() || next(within) != kDone) return false;
  if (then_ == AtSyscall::kKill) return true;
  // Stopped once its SIGSTOP is taken, before a further instruction.
  return Eventually([&] { return stateOf(pid_) == 'T'; }, within);
}

}  // namespace kelvrin::testing
