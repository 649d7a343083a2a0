// The tests that decide between human and machine output: is a writer a
// terminal, and is colour on.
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
#include "internal/command/writer.h"

namespace kelvrin::output {

// The writers of the command framework: Writer (a byte sink that can name
// its file descriptor), FileWriter (a stdio stream, flushed on every Write
// so a full disk or a closed pipe is the error of that Write), the string
// buffer, and the process's Stdout() and Stderr().
using command::Writer;
using command::FileWriter;
using command::Stdout;
using command::Stderr;
using BufferWriter = command::StringWriter;

// Writes everything first to `first`, then to `second` (the --deliver tee:
// standard output, then the capture buffer). Stops at the first error.
// Never a terminal, whatever its parts are. Text in pieces goes to each part
// as pieces, and each renders it for itself: standard output on a terminal
// shows an outside value escaped as it does without a tee, and the capture
// gets the exact bytes, the same as a pipe gets. Output laid out on the
// widths of outside values is drawn for each part in turn.
class TeeWriter : public Writer {
 public:
  TeeWriter(Writer& first, Writer& second) : first_(first), second_(second) {}
  using Writer::Write;
  Error Write(std::string_view bytes) override;
  bool terminal() const override { return false; }
  Error ForEachSink(const std::function<Error(Writer&)>& draw) override;

 protected:
  Error WriteText(const command::Text& text) override;

 private:
  Writer& first_;
  Writer& second_;
};

// True when the writer is an open file of the process whose status says
// character device, or whose status cannot be read. A buffer, a tee, a pipe
// and a regular file are not terminals; the null device is.
bool isTerminal(const Writer& w);
// The same test on a descriptor (-1 is never a terminal).
bool isTerminalFd(int fd);

// Colour is on only with --human-friendly, without --no-color, with
// NO_COLOR unset or empty, TERM not exactly "dumb", and the process's
// standard output a terminal (whatever writer the output goes to); a null
// environment value means unset.
bool colorEnabledFor(bool no_color, bool human_friendly, const char* no_color_env,
                     const char* term_env, bool stdout_is_terminal);

// Bold text: ESC[1m before, ESC[0m after.
std::string bold(std::string_view text);

}  // namespace kelvrin::output
