// For tests of terminal views: a writer that collects what is written and
// answers the terminal test as the null device does (a character device).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "internal/output/terminal.h"

namespace kelvrin::output {

class TerminalBuffer : public BufferWriter {
 public:
  TerminalBuffer() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~TerminalBuffer() override { ::close(fd_); }
  TerminalBuffer(const TerminalBuffer&) = delete;
  TerminalBuffer& operator=(const TerminalBuffer&) = delete;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace kelvrin::output
