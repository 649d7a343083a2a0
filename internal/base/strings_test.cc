/*
 * Tests the ASCII string helpers on edge cases: bytes past 0x7F left as they are, empty input,
 * lengths that differ, and hex input of either case or invalid.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kelvrin::base::strings {
namespace {

TEST(Strings, Trim) {
  // All six kSpace characters go from the front, the carriage return and line feed from the back.
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rx y\r\n"), "x y");
  EXPECT_EQ(TrimSpace(" \t "), "");
  // The two bytes of U+00A0, a no-break space that ASCII trimming leaves.
  EXPECT_EQ(TrimSpace("\xC2\xA0x"), "\xC2\xA0x");  // not ASCII white space
  EXPECT_EQ(TrimRightSpace("  x \n"), "  x");
  EXPECT_EQ(TrimRightSpace("\n"), "");
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("abcde", 4), "abcde");
}

TEST(Strings, Case) {
  EXPECT_EQ(ToLower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(EqualFold("Content-Type", "content-type"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  // The two letters differ only in a byte past 0x7F, which folding leaves alone.
  EXPECT_FALSE(EqualFold("\xC3\x89", "\xC3\xA9"));
}

TEST(Strings, Hex) {
  // The length is given because the first byte is NUL.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x9f\xff", 3)), "009fff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue('/'), -1);
  EXPECT_TRUE(IsHexDigit('a'));
  EXPECT_FALSE(IsHexDigit('G'));
  EXPECT_FALSE(IsHexDigit('\xE0'));  // 'a' with the high bit set
}

TEST(Strings, HexRoundTripAndRefusals) {
  std::string bytes;
  ASSERT_TRUE(HexDecode("00fFaB", &bytes));
  EXPECT_EQ(bytes, std::string("\x00\xff\xab", 3));
  EXPECT_EQ(HexEncode(bytes), "00ffab");
  ASSERT_TRUE(HexDecode("", &bytes));
  EXPECT_EQ(bytes, "");
  EXPECT_FALSE(HexDecode("abc", &bytes));
  EXPECT_FALSE(HexDecode("zz", &bytes));
  EXPECT_FALSE(HexDecode("0g", &bytes));
}

TEST(Strings, Contains) {
  EXPECT_TRUE(Contains("<title>x", "<title"));
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_FALSE(Contains("ab", "abc"));
}

}  // namespace
}  // namespace kelvrin::base::strings
