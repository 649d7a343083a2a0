#include "internal/base/utf8.h"

namespace kelvrin::utf8 {

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::string Scrub(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 1 && r == kRuneError) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, b, &r);
    if (!IsSpace(r)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Back to the first byte of the last character (at most three
    // continuation bytes), then decode forward.
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t r;
    size_t n = DecodeRune(s, start, &r);
    if (start + n != e || !IsSpace(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace kelvrin::utf8
