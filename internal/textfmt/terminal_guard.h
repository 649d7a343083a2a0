// std::cout and std::cerr through the terminal filter of controls.h: a
// program's main holds a StandardStreamsGuard, so what it writes through the
// standard C++ streams meets the same filter as the command writers.
#pragma once

#include <mutex>
#include <streambuf>
#include <string>

#include "internal/textfmt/controls.h"

namespace kelvrin::textfmt {

// A stream buffer that writes through a TerminalFilter to another one. For
// std::cout and std::cerr of a program (see StandardStreamsGuard), which
// threads share: every write holds a lock.
class TerminalStreambuf : public std::streambuf {
 public:
  explicit TerminalStreambuf(std::streambuf* target) : target_(target) {}
  ~TerminalStreambuf() override;
  std::streambuf* target() const { return target_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::streambuf* target_;
  std::mutex mu_;
  TerminalFilter filter_;
  std::string buf_;
};

// Puts a TerminalStreambuf in front of std::cout and std::cerr where the
// process's standard output or error is a terminal, for as long as the
// guard lives (a program's main holds one).
class StandardStreamsGuard {
 public:
  StandardStreamsGuard();
  ~StandardStreamsGuard();
  StandardStreamsGuard(const StandardStreamsGuard&) = delete;
  StandardStreamsGuard& operator=(const StandardStreamsGuard&) = delete;

 private:
  TerminalStreambuf* out_ = nullptr;
  TerminalStreambuf* err_ = nullptr;
};

}  // namespace kelvrin::textfmt
