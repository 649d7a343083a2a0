#include "internal/textfmt/controls.h"

#include "internal/textfmt/textfmt.h"

namespace kelvrin::textfmt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool NeedsEscape(std::string_view text, bool keep_line_breaks) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == 0x7F) return true;  // decoded below
    if (c < 0x20 && !(keep_line_breaks && (c == '\n' || c == '\t'))) return true;
  }
  return false;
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
    size_t len = DecodeRune(text.substr(i), &r);
    if (r == 0xFFFD && len == 1) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (r >= 0x80 && r <= 0x9F) {
      out += "\\u00";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 0xF]);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace kelvrin::textfmt
