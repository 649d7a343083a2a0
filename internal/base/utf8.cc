#include "internal/base/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <iterator>

namespace kelvrin::base::utf8 {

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

namespace {

struct Range {
  char32_t lo, hi;
};

bool InRanges(char32_t r, const Range* ranges, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (r >= ranges[i].lo && r <= ranges[i].hi) return true;
  }
  return false;
}

// Characters that take no column: combining marks and zero-width ones.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters, and the emoji shown wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

}  // namespace

size_t DisplayWidth(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t width = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (p[i] == 0x1b && i + 1 < s.size() && p[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((p[j] >= '0' && p[j] <= '9') || p[j] == ';')) j++;
      if (j < s.size() && p[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    if (p[i] < 0x80) {
      i++;
      width++;
      continue;
    }
    char32_t r;
    size_t len = DecodeRune(p + i, s.size() - i, &r);
    if (len == 1 && r == 0xFFFD) {
      width++;
    } else if (InRanges(r, kWide, std::size(kWide))) {
      width += 2;
    } else if (!InRanges(r, kZeroWidth, std::size(kZeroWidth))) {
      width++;
    }
    i += len;
  }
  return width;
}

size_t RuneCount(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      i++;
    } else {
      char32_t r;
      i += DecodeRune(p + i, s.size() - i, &r);
    }
    count++;
  }
  return count;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t width = DecodeRune(s, i, &r);
    if (i + width > max_bytes) break;
    i += width;
  }
  return s.substr(0, i);
}

namespace {

// The C.UTF-8 character classes, whatever locale the process runs in.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

template <typename F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(f(c));
      i++;
      continue;
    }
    char32_t r;
    i += DecodeRune(s, i, &r);
    AppendRune(out, f(r));
  }
  return out;
}

}  // namespace

bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  locale_t loc = Utf8Locale();
  return loc != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(r), loc);
}

bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  locale_t loc = Utf8Locale();
  return loc != static_cast<locale_t>(0) && iswlower_l(static_cast<wint_t>(r), loc);
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra, rb;
    size_t la = DecodeRune(a, i, &ra);
    size_t lb = DecodeRune(b, j, &rb);
    if (ra != rb && ToLowerRune(ra) != ToLowerRune(rb) && ToUpperRune(ra) != ToUpperRune(rb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace kelvrin::base::utf8
