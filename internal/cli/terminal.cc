/*
 * Implements the byte writers: stdio-backed writers flushed on each write, an in-memory buffer and
 * a two-way tee, with process-wide standard output and standard error writers. A terminal test
 * works from a writer's descriptor, and the colour decision combines the option switches,
 * NO_COLOR, TERM and whether standard output is a terminal.
 */
#include "internal/cli/terminal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvrin::cli {

FileWriter::FileWriter(FILE* file, std::string name) : file_(file), name_(std::move(name)) {}

Error FileWriter::Write(std::string_view bytes) {
  if (file_ == nullptr) return Error::Format("write %s: no open file", name_);
  // Clearing the stream's error flag and errno first ensures that only failures of this write are
  // reported. An empty write skips fwrite but still flushes, and EIO stands in when the failure
  // set no errno.
  clearerr(file_);
  errno = 0;
  size_t n = bytes.empty() ? 0 : fwrite(bytes.data(), 1, bytes.size(), file_);
  int flushed = fflush(file_);
  if (n != bytes.size() || flushed != 0 || ferror(file_)) {
    int e = errno != 0 ? errno : EIO;
    // The flag is cleared again so that the next Write starts clean.
    clearerr(file_);
    return Error::Format("write %s: %s", name_, std::strerror(e));
  }
  return Error();
}

int FileWriter::fd() const { return file_ == nullptr ? -1 : fileno(file_); }

Error BufferWriter::Write(std::string_view bytes) {
  buf_.append(bytes);
  return Error();
}

Error TeeWriter::Write(std::string_view bytes) {
  if (Error err = first_.Write(bytes)) return err;
  return second_.Write(bytes);
}

Writer& Stdout() {
  // A function-local static is built once on first use and shared by every caller.
  static FileWriter w(stdout, "/dev/stdout");
  return w;
}

Writer& Stderr() {
  static FileWriter w(stderr, "/dev/stderr");
  return w;
}

bool isTerminalFd(int fd) {
  if (fd < 0) return false;
  struct stat st;
  // If fstat fails, the descriptor is treated as a terminal; otherwise only character devices
  // count as terminals.
  if (fstat(fd, &st) != 0) return true;  // status unreadable: assume a person
  return S_ISCHR(st.st_mode);
}

bool isTerminal(const Writer& w) { return isTerminalFd(w.fd()); }

bool colorEnabledFor(bool no_color, bool human_friendly, const char* no_color_env,
                     const char* term_env, bool stdout_is_terminal) {
  // The checks run in order, and the first one that refuses colour wins; standard output being a
  // terminal is checked last.
  if (no_color || !human_friendly) return false;
  if (no_color_env != nullptr && no_color_env[0] != '\0') return false;
  if (term_env != nullptr && std::strcmp(term_env, "dumb") == 0) return false;
  return stdout_is_terminal;
}

bool colorEnabled() {
  return colorEnabledFor(noColor, humanFriendly, std::getenv("NO_COLOR"), std::getenv("TERM"),
                         isTerminal(Stdout()));
}

std::string bold(std::string_view text) {
  std::string out = "\x1b[1m";
  out.append(text);
  out += "\x1b[0m";
  return out;
}

}  // namespace kelvrin::cli
