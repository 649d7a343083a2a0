// The one home of UTF-8 in kelvrin: decoding and encoding, counting, cutting
// and trimming, and the Unicode case mapping of the output pipeline, shared
// by the JSON layer, the text formatters, the tables and the parsers.
// Invalid input never fails: each bad byte reads as U+FFFD (and counts as
// one character).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvrin::base::utf8 {

// What an invalid byte decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the character at p (n > 0 bytes available) into *rune and returns
// its length in bytes. An invalid, overlong, surrogate or truncated sequence
// gives length 1 and U+FFFD (a real U+FFFD in the input has length 3).
inline size_t DecodeRune(const unsigned char* p, size_t n, char32_t* rune) {
  unsigned char c = p[0];
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) {
      *rune = (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
      return 2;
    }
  } else if (c >= 0xE0 && c <= 0xEF) {
    // E0 needs A0..BF (no overlong forms), ED needs 80..9F (no surrogates).
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (n > 2 && p[1] >= lo && p[1] <= hi && cont(2)) {
      *rune = (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      return 3;
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs 90..BF (no overlong forms), F4 needs 80..8F (nothing past U+10FFFF).
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (n > 3 && p[1] >= lo && p[1] <= hi && cont(2) && cont(3)) {
      *rune = (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
              (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      return 4;
    }
  }
  *rune = kRuneError;
  return 1;
}

// The same for the character at s[i] (i < s.size()).
inline size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  return DecodeRune(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, rune);
}

// Appends the UTF-8 form of r (a scalar value: callers map surrogates and
// values past U+10FFFF to U+FFFD first).
inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The character that a high and a low surrogate (from two \u escapes) stand for.
inline constexpr char32_t CombineSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Unicode white space (the White_Space property).
inline constexpr bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// True when every byte of `s` belongs to a well-formed UTF-8 character.
bool Valid(std::string_view s);

// `s` with every byte that is not part of a well-formed character replaced
// by U+FFFD (one each), as a decoder of JSON strings reads it.
std::string Scrub(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The number of characters in `s`, every invalid byte counting as one.
size_t RuneCount(std::string_view s);

// The columns one character takes on a terminal, as the C library's wcwidth
// counts them from the Unicode data (utf8_table.h, made by
// scripts/gen-unicode-table.py): two for East Asian wide and full-width
// characters and the emoji shown as pictures, none for combining marks,
// format characters (U+200B) and the Hangul vowels and final consonants
// that join a syllable, one for every other, control characters included
// (outside text is escaped before it is measured).
int RuneWidth(char32_t r);

// Whether quoting shows the character as it is: a letter, mark, number,
// punctuation or symbol, or U+0020 (from the same table). Other spaces,
// controls, format characters, private use and unassigned code points are
// written as escapes.
bool IsPrint(char32_t r);

// The columns `s` takes on a terminal: the sum of RuneWidth over its
// characters, a style sequence (ESC [ digits and semicolons m, as the
// program's bold) counting none and an invalid byte one.
size_t DisplayWidth(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not split
// a UTF-8 character.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// Unicode case mapping with the C.UTF-8 character classes, whatever locale
// the process runs in (internal/base/strings.h maps ASCII only). Invalid
// bytes come out as U+FFFD where text is mapped.
bool IsUpper(char32_t r);
bool IsLower(char32_t r);
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// True when every character equals without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kelvrin::base::utf8

// Read by every package as kelvrin::utf8.
namespace kelvrin {
namespace utf8 = base::utf8;
}  // namespace kelvrin
