#include "internal/textfmt/controls.h"

#include <unistd.h>

#include <algorithm>

#include "internal/base/utf8.h"

#include "internal/textfmt/textfmt.h"

namespace kelvrin::textfmt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// \uNNNN: how the C1 controls, DEL on a terminal and the characters that
// reorder text show (the form JSON reads the same way).
void AppendU4(std::string& out, char32_t v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

bool NeedsEscape(std::string_view text, bool keep_line_breaks) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == 0x7F) return true;  // decoded below
    if (c < 0x20 && !(keep_line_breaks && (c == '\n' || c == '\t'))) return true;
  }
  return false;
}

// Whether a character changes the order or the lines in which a terminal
// shows the text around it: the bidirectional marks (U+200E, U+200F,
// U+061C), embeddings and overrides (U+202A-U+202E) and isolates
// (U+2066-U+2069), and the line and paragraph separators U+2028 and U+2029.
// An override can make an id or an amount read differently from what was
// sent: on a terminal these show as escapes, like the control characters.
bool ReordersText(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069) || r == 0x2028 || r == 0x2029;
}

}  // namespace

std::string EscapeControls(std::string_view text, bool keep_line_breaks) {
  if (!NeedsEscape(text, keep_line_breaks)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      i++;
      if ((c >= 0x20 && c != 0x7F) || (keep_line_breaks && (c == '\n' || c == '\t'))) {
        out.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      continue;
    }
    char32_t r;
    size_t len = utf8::DecodeRune(text, i, &r);
    if (r == 0xFFFD && len == 1) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if ((r >= 0x80 && r <= 0x9F) || ReordersText(r)) {
      AppendU4(out, r);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string Outside(std::string_view value, bool terminal) {
  return terminal ? EscapeControls(value) : std::string(value);
}

std::string OutsideInError(std::string_view value) { return Outside(value, StderrIsTerminal()); }

bool StdoutIsTerminal() {
  static const bool terminal = IsTerminalFd(STDOUT_FILENO);
  return terminal;
}

bool StderrIsTerminal() {
  static const bool terminal = IsTerminalFd(STDERR_FILENO);
  return terminal;
}

// ---------------------------------------------------------------------------
// The terminal filter.

namespace {

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// The length of the UTF-8 sequence a lead byte opens; 0 for bytes that open
// none.
size_t SequenceLength(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// How many bytes at the end of `bytes` start a UTF-8 sequence that the
// piece does not finish (0 when it ends on a whole character).
size_t CutTail(std::string_view bytes) {
  size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = SequenceLength(c);
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

bool IsTerminalFd(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

void TerminalFilter::FilterWhole(std::string_view text, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F) {
      i++;
      continue;
    }
    if (c == '\n' || c == '\t') {
      i++;
      continue;
    }
    if (c < 0x80) {
      out.append(text.data() + start, i - start);
      if (c == '\r') {
        out += "\\r";
      } else if (c == 0x7F) {
        AppendU4(out, c);
      } else {
        AppendHexByte(out, c);
      }
      start = ++i;
      continue;
    }
    char32_t r;
    size_t len = utf8::DecodeRune(p + i, n - i, &r);
    if (len == 1) {  // not UTF-8
      out.append(text.data() + start, i - start);
      AppendHexByte(out, c);
      start = ++i;
    } else if (r <= 0x9F || ReordersText(r)) {  // a C1 control, or a reordering
      out.append(text.data() + start, i - start);
      AppendU4(out, r);
      i += len;
      start = i;
    } else {
      i += len;
    }
  }
  out.append(text.data() + start, n - start);
}

void TerminalFilter::Filter(std::string_view bytes, std::string& out) {
  if (held_n_ > 0) {
    // Complete the held sequence with the first bytes of this piece.
    std::string joined(held_, held_n_);
    size_t take = std::min<size_t>(bytes.size(), 4 - held_n_);
    joined.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    held_n_ = 0;
    if (bytes.empty()) {
      Filter(joined, out);
      return;
    }
    // Whatever `joined` does not use as a whole character is filtered with
    // the rest of the piece.
    const auto* jp = reinterpret_cast<const unsigned char*>(joined.data());
    char32_t r;
    size_t len = utf8::DecodeRune(jp, joined.size(), &r);
    FilterWhole(std::string_view(joined).substr(0, len), out);
    std::string rest = joined.substr(len);
    rest.append(bytes);
    Filter(rest, out);
    return;
  }
  size_t cut = CutTail(bytes);
  FilterWhole(bytes.substr(0, bytes.size() - cut), out);
  for (size_t k = 0; k < cut; k++) held_[k] = bytes[bytes.size() - cut + k];
  held_n_ = cut;
}

void TerminalFilter::FilterStyled(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    size_t esc = bytes.find('\x1b');
    if (esc == std::string_view::npos) {
      Filter(bytes, out);
      return;
    }
    std::string_view rest = bytes.substr(esc);
    size_t own = 0;
    for (std::string_view seq : {kBoldOn, kStyleOff}) {
      if (rest.substr(0, seq.size()) == seq) own = seq.size();
    }
    if (own == 0) {  // not one of ours: the filter escapes it
      Filter(bytes.substr(0, esc + 1), out);
      bytes.remove_prefix(esc + 1);
      continue;
    }
    Filter(bytes.substr(0, esc), out);
    Finish(out);  // a cut character before our sequence never completes
    out.append(rest.substr(0, own));
    bytes.remove_prefix(esc + own);
  }
}

void TerminalFilter::Finish(std::string& out) {
  for (size_t k = 0; k < held_n_; k++) AppendHexByte(out, static_cast<unsigned char>(held_[k]));
  held_n_ = 0;
}

}  // namespace kelvrin::textfmt
