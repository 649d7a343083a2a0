/*
 * Implements the output checks: a tee that passes each write, text piece and drawing callback to
 * its first writer and then its second, stopping at the first error; a terminal test on a
 * descriptor's file type; the chain of conditions that turns colour on; and bold wrapping.
 */
#include "internal/output/terminal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/textfmt/controls.h"

namespace kelvrin::output {

Error TeeWriter::Write(std::string_view bytes) {
  // The second writer gets nothing once the first fails.
  if (Error err = first_.Write(bytes)) return err;
  return second_.Write(bytes);
}

Error TeeWriter::WriteText(const command::Text& text) {
  if (Error err = first_.Write(text)) return err;
  return second_.Write(text);
}

Error TeeWriter::ForEachSink(const std::function<Error(Writer&)>& draw) {
  if (Error err = first_.ForEachSink(draw)) return err;
  return second_.ForEachSink(draw);
}

bool isTerminalFd(int fd) {
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return true;  // status unreadable: assume a person
  return S_ISCHR(st.st_mode);
}

bool isTerminal(const Writer& w) { return isTerminalFd(w.fd()); }

bool colorEnabledFor(bool no_color, bool human_friendly, const char* no_color_env,
                     const char* term_env, bool stdout_is_terminal) {
  if (no_color || !human_friendly) return false;
  if (no_color_env != nullptr && no_color_env[0] != '\0') return false;
  // Only the exact value "dumb" turns colour off; "dumber" or an unset TERM leaves it on.
  if (term_env != nullptr && std::strcmp(term_env, "dumb") == 0) return false;
  return stdout_is_terminal;
}

std::string bold(std::string_view text) {
  std::string out(textfmt::kBoldOn);
  out.append(text);
  out += textfmt::kStyleOff;
  return out;
}

}  // namespace kelvrin::output
