/*
 * Byte-wise ASCII helpers: trimming and padding, case folding of A-Z only, and hex encoding and
 * decoding, each working on string_view input without locale lookups.
 */
#include "internal/base/strings.h"

#include <cstdlib>

namespace kelvrin::base::strings {

namespace {

// Only A-Z change; a byte of 0x80 or above falls outside that range whether char is signed or not.
char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // Example: " ab " gives b = 1 and last = 2, so substr(1, 2) is "ab".
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t e = s.find_last_not_of(kSpace);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

std::string HexEncode(const void* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0x0F]);
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string* out) {
  out->clear();
  // Cleared first, so after a bad pair *out holds the bytes decoded before it.
  if (hex.size() % 2 != 0) return false;
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigitValue(hex[i]);
    int lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // High digit times 16 plus low: 'a','B' gives 10 * 16 + 11 = 171, the byte 0xAB.
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace kelvrin::base::strings
