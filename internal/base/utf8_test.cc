/*
 * Tests the UTF-8 helpers: decoding and encoding single characters, validating, trimming Unicode
 * white space, replacing bad bytes, cutting at a byte limit without splitting a character, and
 * measuring terminal columns. Invalid input is a recurring case, because each helper treats a bad
 * byte as a single one-byte unit rather than skipping a whole malformed sequence.
 */
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvrin::base::utf8 {
namespace {

// DecodeRune returns the number of bytes it consumed from the given offset. On any invalid or
// truncated sequence it yields kRuneError and a size of 1, so a caller moves ahead by exactly one
// byte.
TEST(Utf8, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},          // a real U+FFFD is three bytes
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", kRuneError, 1},              // stray continuation byte
      {"\xC0\xA0", kRuneError, 1},          // overlong space
      {"\xE0\x80\xA0", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xE2\x82", kRuneError, 1},          // truncated
      {"\xF0\x9F\x98", kRuneError, 1},
  };
  for (const auto& c : cases) {
    char32_t r = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, &r), c.size) << c.in;
    EXPECT_EQ(r, c.rune) << c.in;
  }
}

TEST(Utf8, AppendRuneRoundTrips) {
  // The five code points take one, two, three, four and the maximum four bytes to encode.
  for (char32_t r : {char32_t(0x24), char32_t(0xA2), char32_t(0x20AC), char32_t(0x10348), char32_t(0x10FFFF)}) {
    std::string s;
    AppendRune(s, r);
    char32_t back = 0;
    EXPECT_EQ(DecodeRune(s, 0, &back), s.size());
    EXPECT_EQ(back, r);
  }
  // (0xD83D−0xD800)<<10 = 0xF400, plus (0xDE00−0xDC00) = 0x200, plus 0x10000 gives 0x1F600.
  EXPECT_EQ(CombineSurrogates(0xD83D, 0xDE00), char32_t(0x1F600));
}

TEST(Utf8, Valid) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"caf\xc3\xa9", true},
      {"\xef\xbf\xbd", true},  // a real U+FFFD
      {"caf\xe9", false},        // Latin-1
      {"\xc3", false},           // cut short
      {"\xc0\xaf", false},       // overlong
      {"\xed\xa0\x80", false},   // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
  };
  // The empty string counts as valid UTF-8.
  for (const Case& c : cases) EXPECT_EQ(Valid(c.text), c.valid) << c.text;
}

TEST(Utf8, TrimSpace) {
  // Unicode spaces such as U+00A0, U+3000 and U+2000 are trimmed at both ends, while the space
  // inside "x y" is kept.
  EXPECT_EQ(TrimSpace("\u00a0 x y\t\u3000"), "x y");
  EXPECT_EQ(TrimSpace("\u2028\u2000"), "");
  EXPECT_EQ(TrimSpace(""), "");
  // Invalid bytes are not white space, not even an overlong space.
  EXPECT_EQ(TrimSpace(" \xC0\xA0x\xA0 "), "\xC0\xA0x\xA0");
}

// Valid text passes through unchanged, and a real U+FFFD is not treated as an error.
TEST(Utf8, ScrubReplacesEachBadByte) {
  EXPECT_EQ(Scrub("ok \u00e9\U0001F600"), "ok \u00e9\U0001F600");
  // An overlong form is two bad bytes; a truncated character one each.
  EXPECT_EQ(Scrub("a\xC0\xAF" "b\xE2\x82"), "a\uFFFD\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(Scrub("\xEF\xBF\xBD"), "\uFFFD");
}

// max is a byte count. Each 日 is three bytes, so 5 keeps one character and 6 keeps two. The
// four-byte 😀 needs a max of at least 4.
TEST(CutUTF8, NeverSplitsACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"héllo", 2, "h"},
      {"héllo", 3, "hé"},
      {"日本語", 5, "日"},
      {"日本語", 6, "日本"},
      {"😀x", 3, ""},
      {"😀x", 4, "😀"},
      {"a\xff\xfe", 2, "a\xff"},
  };
  // A stray byte such as \xff counts as a one-byte unit, so a max of 2 keeps "a\xff".
  for (const auto& c : cases) {
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want) << c.in << " " << c.max;
  }
}

}  // namespace
}  // namespace kelvrin::base::utf8

namespace kelvrin::base::utf8 {
namespace {

// The columns text takes on a terminal.
TEST(Utf8, DisplayWidth) {
  struct Case {
    const char* name;
    std::string text;
    size_t width;
  } cases[] = {
      {"ASCII", "abc", 3},
      {"two-byte letters", "\xC3\xA9t\xC3\xA9", 3},
      {"wide characters", "\xE4\xB8\xAD\xE6\x96\x87", 4},
      {"a combining accent", "e\xCC\x81", 1},
      {"zero-width space", "a\xE2\x80\x8B" "b", 2},
      {"bold around a word", "\x1b[1mID\x1b[0m", 2},
      {"an escape that is no style", "\x1b[2J", 4},
      {"an unfinished style", "\x1b[1", 3},
      {"invalid bytes", "\xFF\xFE", 2},
      {"escaped right-to-left overrides", "\\u202e\\u202e\\u202e", 18},
      {"rocket launch", "\xF0\x9F\x9A\x80 go", 5},
      {"coffee, bolt, star", "\xE2\x98\x95\xE2\x9A\xA1\xE2\xAD\x90", 6},
      {"Devanagari with candrabindu", "\xE0\xA4\x95\xE0\xA4\x81", 1},
      {"Hebrew letter with sheva", "\xD7\x91\xD6\xB0", 1},
      {"thermometer", "\xF0\x9F\x8C\xA1", 1},
      {"thermometer with the emoji selector, as wcwidth counts it", "\xF0\x9F\x8C\xA1\xEF\xB8\x8F", 1},
      {"flag of France, two regional indicators", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},
      {"Hangul syllable from jamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 2},
      {"bold CJK", "\x1b[1m\xE4\xB8\xAD\x1b[0m", 2},
  };
  // The flag is 1+1 columns, and the jamo syllable is 2+0+0.
  for (const Case& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.name;
}

}  // namespace
}  // namespace kelvrin::base::utf8
