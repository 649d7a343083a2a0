#include "internal/output/terminal.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/textfmt/controls.h"

namespace kelvrin::output {

namespace {

// `text` with every `mark` and `other_mark` replaced by `with` and
// `other_with`.
std::string unmark(std::string_view text, const std::string& mark, std::string_view with,
                   const std::string& other_mark, std::string_view other_with) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0;;) {
    size_t a = text.find(mark, at), b = text.find(other_mark, at);
    size_t next = std::min(a, b);
    if (next == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, next - at));
    out.append(next == a ? with : other_with);
    at = next + (next == a ? mark.size() : other_mark.size());
  }
}

}  // namespace

TeeWriter::TeeWriter(Writer& first, Writer& second) : first_(first), second_(second) {
  if (!first_.terminal() || second_.terminal()) return;
  unsigned char bytes[12] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return;  // no marks: the terminal's own filter still escapes controls
  }
  std::string token;
  for (unsigned char b : bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  mark_start_ = "{" + token;
  line_feed_mark_ = mark_start_ + ",n}";
  tab_mark_ = mark_start_ + ",t}";
}

std::string TeeWriter::OutsideValue(std::string_view value) const {
  if (line_feed_mark_.empty()) return textfmt::Outside(value, false);
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\n') {
      out += line_feed_mark_;
    } else if (c == '\t') {
      out += tab_mark_;
    } else {
      out += c;  // the terminal's filter escapes every other control
    }
  }
  return out;
}

Error TeeWriter::Write(std::string_view bytes) {
  if (line_feed_mark_.empty() || bytes.find(mark_start_) == std::string_view::npos) {
    if (Error err = first_.Write(bytes)) return err;
    return second_.Write(bytes);
  }
  if (Error err = first_.Write(unmark(bytes, line_feed_mark_, "\\n", tab_mark_, "\\t"))) return err;
  return second_.Write(unmark(bytes, line_feed_mark_, "\n", tab_mark_, "\t"));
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
