/*
 * UTF-8 scanning built on DecodeRune, which reads every invalid byte as U+FFFD of length one.
 * Validation, scrubbing, trimming, counting and cutting walk the text character by character;
 * widths and printability come from a run table searched by code point, and case mapping goes
 * through a C.UTF-8 locale opened once and shared by every call.
 */
#include "internal/base/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>

#include "internal/base/utf8_table.h"

namespace kelvrin::base::utf8 {

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // A real U+FFFD in the input decodes with length 3 and so passes.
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
    // A decode from `start` that stops short of `e` means a stray or broken sequence, which is not
    // space. Example: "x" then U+00A0 backs up to byte 1, decodes two bytes ending at e = 3, so e
    // becomes 1.
    if (start + n != e || !IsSpace(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

namespace {

// A first run at U+0000 means upper_bound below never returns the beginning, so it - 1 is always a
// run.
static_assert(table::kRuns[0].first == 0, "the runs start at U+0000");

// The run of the table that holds r (r <= U+10FFFF).
const table::Run& RunOf(char32_t r) {
  const auto* it = std::upper_bound(std::begin(table::kRuns), std::end(table::kRuns), r,
                                    [](char32_t v, const table::Run& run) { return v < run.first; });
  return *(it - 1);
}

}  // namespace

int RuneWidth(char32_t r) {
  if (r >= 0x20 && r < 0x300) return 1;  // U+0020..U+02FF are all one column: no search
  if (r > 0x10FFFF) return 1;
  return static_cast<int>(RunOf(r).width);
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return r <= 0x10FFFF && RunOf(r).printable;
}

size_t DisplayWidth(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t width = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (p[i] == 0x1b && i + 1 < s.size() && p[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((p[j] >= '0' && p[j] <= '9') || p[j] == ';')) j++;
      // Without the closing m the ESC is counted as one ASCII column and the scan goes on from the
      // next byte.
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
    width += len == 1 ? 1 : static_cast<size_t>(RuneWidth(r));  // an invalid byte counts one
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
    // An invalid byte decodes with length one, so the cut may fall after any of them. Example: "a"
    // then a two-byte character with max_bytes 2 stops at i = 1.
    if (i + width > max_bytes) break;
    i += width;
  }
  return s.substr(0, i);
}

namespace {

// The C.UTF-8 character classes, whatever locale the process runs in.
locale_t Utf8Locale() {
  // newlocale may return 0; then the case functions below answer false or return r unchanged.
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
      // An ASCII code point maps to ASCII here, so the result fits one byte.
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
  // 'A' (0x41) plus 32 is 'a' (0x61).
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
    // Equal when the code points, their lower or their upper mappings match; two invalid bytes
    // both read as U+FFFD and match.
    if (ra != rb && ToLowerRune(ra) != ToLowerRune(rb) && ToUpperRune(ra) != ToUpperRune(rb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  // Encodings of matched characters may differ in length, so each index moves alone and both must
  // reach the end.
  return i == a.size() && j == b.size();
}

}  // namespace kelvrin::base::utf8
