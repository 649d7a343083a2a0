/*
 * UTF-8 helpers for the text views: decoding through textfmt, encoding, Unicode white space, and
 * case tests and mappings taken from the C.UTF-8 locale whatever locale the process uses. Built on
 * them are case-folded comparison, trimming, and finding the longest prefix that does not end
 * inside a character.
 */
#include "internal/output/output_text.h"

#include <locale.h>
#include <wctype.h>

#include "internal/textfmt/textfmt.h"

namespace kelvrin::cli::text {
namespace {

// The C.UTF-8 character classes, whatever locale the process runs in.
locale_t utf8Locale() {
  // Static, so the locale is created once. If C.UTF-8 is not available, loc is 0, and non-ASCII
  // runes then count as neither upper nor lower case and map to themselves.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

constexpr char32_t kReplacement = 0xFFFD;

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  char32_t r;
  *len = textfmt::DecodeRune(s.substr(i), &r);
  return r;
}

// Writes r as one to four bytes by range; U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  locale_t loc = utf8Locale();
  return loc != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(r), loc);
}

bool isLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  locale_t loc = utf8Locale();
  return loc != static_cast<locale_t>(0) && iswlower_l(static_cast<wint_t>(r), loc);
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

char32_t upperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

namespace {

template <typename F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes skip decoding, but f is still applied to them.
    if (c < 0x80) {
      out += static_cast<char>(f(c));
      i++;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s, i, &len);
    appendRune(out, f(r));
    i += len;
  }
  return out;
}

}  // namespace

std::string toLower(std::string_view s) { return mapRunes(s, lowerRune); }
std::string toUpper(std::string_view s) { return mapRunes(s, upperRune); }

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    char32_t r = decodeRune(s, b, &len);
    if (!isSpaceRune(r)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) {
      start--;
    }
    size_t len;
    char32_t r = decodeRune(s, start, &len);
    // A sequence that does not end exactly at e is treated as its last byte alone. That byte
    // counts as a replacement character, not white space, so trimming stops there.
    if (start + len != e) {  // not one whole character: an invalid byte
      r = kReplacement;
      start = e - 1;
    }
    if (!isSpaceRune(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

size_t runeCount(std::string_view s) { return textfmt::RuneCount(s); }

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    char32_t ra = decodeRune(a, i, &la);
    char32_t rb = decodeRune(b, j, &lb);
    // Runes match when equal or when their lower or upper forms agree, which covers pairs where
    // only one of the two mappings joins them.
    if (ra != rb && lowerRune(ra) != lowerRune(rb) && upperRune(ra) != upperRune(rb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  // Both strings must be used up, so a string never equals its own proper prefix.
  return i == a.size() && j == b.size();
}

size_t completeUTF8Prefix(std::string_view s) {
  size_t i = s.size();
  size_t continuation = 0;
  while (i > 0 && continuation < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    i--;
    continuation++;
  }
  if (i == 0) return s.size();
  auto lead = static_cast<unsigned char>(s[i - 1]);
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // For "a\xE2\x82", one continuation byte follows lead 0xE2, which needs three bytes. Since 2 <
  // 3, the result is 1. When the sequence is whole, the full size is returned.
  return continuation + 1 < need ? i - 1 : s.size();
}

}  // namespace kelvrin::cli::text
