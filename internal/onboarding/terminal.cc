#include "internal/onboarding/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace kelvrin::onboarding {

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
  ::tcsetattr(fd, TCSANOW, &saved);
  return line;
}

}  // namespace kelvrin::onboarding
