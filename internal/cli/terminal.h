// Output writers and the tests that decide between human and machine
// output: is a writer a terminal, and is colour on.
//
// A command writes its results to a Writer: the process's standard output,
// or the tee that --deliver installs (standard output first, then a capture
// buffer). Only a writer that is itself an open file of the process can be a
// terminal; buffers and tees never are, so delivered output is always JSON.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::cli {

// A byte sink. Write either takes every byte or returns the error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
  // The descriptor of the open file behind this writer, or -1 when the writer
  // is not a file of the process (a buffer, a tee, a combined writer).
  virtual int fd() const { return -1; }
};

// A stdio stream of the process (stdout, stderr or an opened file), not
// owned. Every Write is flushed, so a full disk or a closed pipe surfaces as
// the error of that Write ("write /dev/stdout: No space left on device").
// Because it goes through the C stream, output written with printf or
// std::cout (synchronised with stdio, the default) keeps its order.
class FileWriter : public Writer {
 public:
  FileWriter(FILE* file, std::string name);
  Error Write(std::string_view bytes) override;
  int fd() const override;

 private:
  FILE* file_;
  std::string name_;
};

// Collects everything written; never a terminal.
class BufferWriter : public Writer {
 public:
  Error Write(std::string_view bytes) override;
  const std::string& str() const { return buf_; }
  std::string& str() { return buf_; }

 private:
  std::string buf_;
};

// Writes every byte first to `first`, then to `second` (the --deliver tee:
// standard output, then the capture buffer). Stops at the first error.
// Never a terminal, whatever its parts are.
class TeeWriter : public Writer {
 public:
  TeeWriter(Writer& first, Writer& second) : first_(first), second_(second) {}
  Error Write(std::string_view bytes) override;

 private:
  Writer& first_;
  Writer& second_;
};

// The process's standard output and standard error.
Writer& Stdout();
Writer& Stderr();

// True when the writer is an open file of the process whose status says
// character device, or whose status cannot be read. A buffer, a tee, a pipe
// and a regular file are not terminals; the null device is.
bool isTerminal(const Writer& w);
// The same test on a descriptor (-1 is never a terminal).
bool isTerminalFd(int fd);

// Program-wide colour switches, set while the root options are parsed
// (--no-color, and --agent unless --no-color was given; --human-friendly).
inline bool noColor = false;
inline bool humanFriendly = false;

// Colour is on only with --human-friendly, without --no-color, with
// NO_COLOR unset or empty, TERM not exactly "dumb", and the process's
// standard output a terminal (whatever writer the output goes to).
bool colorEnabled();
// The same decision on explicit inputs; a null environment value means unset.
bool colorEnabledFor(bool no_color, bool human_friendly, const char* no_color_env,
                     const char* term_env, bool stdout_is_terminal);

// Bold text: ESC[1m before, ESC[0m after.
std::string bold(std::string_view text);

}  // namespace kelvrin::cli
