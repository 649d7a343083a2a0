// A pseudo-terminal in raw mode (no line-feed translation) for tests: the
// writer side, file(), is a real terminal device; Read takes what the
// terminal received.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kelvrin::testing {

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    file_ = fdopen(slave, "w");
    if (file_ == nullptr) close(slave);
  }
  ~Pty() {
    if (file_ != nullptr) fclose(file_);
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The terminal's writer side; null when no pseudo-terminal could be had.
  FILE* file() const { return file_; }

  // What the terminal received until `n` bytes arrived (or nothing more
  // came for ten seconds).
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (out.size() < n && poll(&p, 1, 10000) > 0 && (p.revents & POLLIN)) {
      ssize_t got = read(master_, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  int master_ = -1;
  FILE* file_ = nullptr;
};

}  // namespace kelvrin::testing
