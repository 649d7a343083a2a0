// Small Unicode text helpers of the output pipeline: case mapping of field
// names, white-space trimming and rune counts. Invalid UTF-8 bytes count as
// one character each and come out as U+FFFD where text is case-mapped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvrin::cli::text {

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// White space (Unicode) removed at both ends.
std::string_view trimSpace(std::string_view s);
// Number of characters (an invalid byte counts as one).
size_t runeCount(std::string_view s);
// True when every character equals without regard to case.
bool equalFold(std::string_view a, std::string_view b);

// Decodes the character at s[i]: its code point (U+FFFD for an invalid byte)
// and its length in bytes (at least 1).
char32_t decodeRune(std::string_view s, size_t i, size_t* len);
void appendRune(std::string& out, char32_t r);
bool isUpperRune(char32_t r);
bool isLowerRune(char32_t r);
char32_t lowerRune(char32_t r);
char32_t upperRune(char32_t r);

// The length of the longest start of s that does not end inside a UTF-8
// character: the bytes of a character cut off by the end of s are left out
// (at most 3). Text that is not UTF-8 counts as whole.
size_t completeUTF8Prefix(std::string_view s);

}  // namespace kelvrin::cli::text
