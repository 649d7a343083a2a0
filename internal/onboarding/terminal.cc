#include "internal/onboarding/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace kelvrin::onboarding {
namespace {

// Every signal whose default ends the program where it stands and that a
// person or the system sends to stop it: one rule for all of them.
constexpr int kPromptSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The signal caught, and the pipe through which its handler wakes a read
// that waits for the terminal (a flag alone could be set just before the
// read begins to wait, and never seen).
volatile sig_atomic_t g_caught = 0;
volatile sig_atomic_t g_wake_write = -1;
int g_wake_read = -1;
bool g_guarded = false;

void OnPromptSignal(int sig) {
  const int saved = errno;
  if (g_caught == 0) g_caught = sig;
  if (g_wake_write >= 0) (void)!::write(g_wake_write, "!", 1);
  errno = saved;
}

// Waits until `fd` has input, or a caught signal: false for the signal.
bool WaitForInput(int fd) {
  while (g_caught == 0) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {g_wake_read, POLLIN, 0}};
    const nfds_t count = g_wake_read >= 0 ? 2 : 1;
    int n = ::poll(fds, count, -1);
    if (n < 0 && errno != EINTR) return true;  // the read says why
    if (n > 0 && fds[0].revents != 0) return g_caught == 0;
  }
  return false;
}

}  // namespace

static_assert(std::size(kPromptSignals) == PromptInterrupts::kSignals);

PromptInterrupts::PromptInterrupts() {
  if (g_wake_read < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wake_read = fds[0];
      g_wake_write = fds[1];
    }
  }
  struct sigaction catcher {};
  catcher.sa_handler = OnPromptSignal;
  sigemptyset(&catcher.sa_mask);
  for (int sig : kPromptSignals) sigaddset(&catcher.sa_mask, sig);
  catcher.sa_flags = SA_RESTART;  // writes of the prompt go on; the wait is woken through the pipe
  for (int i = 0; i < kSignals; ++i) {
    if (::sigaction(kPromptSignals[i], nullptr, &saved_[i]) != 0) continue;
    if (saved_[i].sa_handler == SIG_IGN) continue;
    caught_[i] = ::sigaction(kPromptSignals[i], &catcher, nullptr) == 0;
  }
  g_guarded = true;
}

PromptInterrupts::~PromptInterrupts() {
  g_guarded = false;
  for (int i = 0; i < kSignals; ++i) {
    if (caught_[i]) ::sigaction(kPromptSignals[i], &saved_[i], nullptr);
  }
}

int PromptInterrupt() { return g_caught; }

void EndByPromptInterrupt() {
  const int sig = g_caught;
  if (sig == 0) return;
  // No core file: neither by the limit nor, where a dump handler ignores
  // the limit, for a process that is not dumpable.
  const struct rlimit none = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)::sigaction(sig, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(sig);
  ::_exit(128 + sig);
}

bool terminalInput(int fd) {
  struct termios t;
  return ::tcgetattr(fd, &t) == 0;
}

Result<std::string> readTerminalLine(int fd) {
  std::string line;
  // Room for the whole line up front, so a key is never copied by a growing
  // buffer into memory that is freed uncleared.
  line.reserve(kMaxTerminalLine + 1);
  // One byte at a time: the read ends at the line feed, leaving the next
  // line (a typed approval) unread for the next prompt.
  while (true) {
    if (g_guarded && !WaitForInput(fd)) return Error("terminal input interrupted");
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("terminal input failed");
    if (c == '\n') return line;
    if (c == '\r') continue;
    line.push_back(c);
    if (line.size() > kMaxTerminalLine) return Error("terminal input exceeded limit");
  }
}

Result<std::string> readPrivateLine(int fd) {
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) return Error("private terminal required");
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return Error("cannot disable terminal echo");
  Result<std::string> line = readTerminalLine(fd);
  while (::tcsetattr(fd, TCSANOW, &saved) != 0 && errno == EINTR) {
  }
  return line;
}

}  // namespace kelvrin::onboarding
