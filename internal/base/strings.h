// Small byte-string helpers that several packages need. ASCII only: bytes
// from 0x80 up are never white space and never change case here (see
// internal/base/utf8.h for Unicode white space).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvrin::base::strings {

// Space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

inline constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);
// `s` without trailing ASCII white space.
std::string_view TrimRightSpace(std::string_view s);

// `s` followed by blanks up to `width` bytes (unchanged when longer).
std::string PadRight(std::string_view s, size_t width);

// `s` with the letters A-Z turned into a-z.
std::string ToLower(std::string_view s);
// Whether a and b are equal when A-Z and a-z count as the same.
bool EqualFold(std::string_view a, std::string_view b);

inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The lower-case hex digits of `n` bytes.
std::string HexEncode(const void* data, size_t n);
inline std::string HexEncode(std::string_view bytes) { return HexEncode(bytes.data(), bytes.size()); }
// The bytes of hex digits of either case into *out; false (and *out
// unspecified) on an odd length or any other byte.
bool HexDecode(std::string_view hex, std::string* out);
// The value of a hex digit (0-9, a-f, A-F); -1 for any other byte.
inline constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

}  // namespace kelvrin::base::strings

// Read by every package as kelvrin::strings.
namespace kelvrin {
namespace strings = base::strings;
}  // namespace kelvrin
