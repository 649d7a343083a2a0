/*
 * Encodes bytes as Base64 and decodes Base64 back, in either alphabet and under three padding
 * rules. AppendBase64 does the encoding and EncodeBase64 returns it as a fresh string.
 * DecodeBase64 first strips and checks the padding, then feeds each digit's six bits into an
 * accumulator and emits a byte whenever eight are ready. Digits and DigitValue are the two
 * directions of the alphabet mapping; they differ between the alphabets only at values 62 and 63.
 */
#include "internal/base/base64.h"

#include <cstdint>

namespace kelvrin::base {
namespace {

const char* Digits(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kURL
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// The 6-bit value of a digit of the alphabet; -1 for any other character.
int DigitValue(char c, Base64Alphabet alphabet) {
  // ASCII ranges give A-Z the values 0..25, a-z 26..51 and 0-9 52..61, the same in both alphabets.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (alphabet == Base64Alphabet::kURL ? '-' : '+')) return 62;
  if (c == (alphabet == Base64Alphabet::kURL ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes, Base64Alphabet alphabet,
                  Base64Padding padding) {
  const char* digits = Digits(alphabet);
  // Every started group of three bytes becomes four characters, e.g. 4 bytes give 4*((4+2)/3) = 8;
  // unpadded output is shorter, so this may over-reserve.
  out.reserve(out.size() + 4 * ((bytes.size() + 2) / 3));
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit digits from the high end (shifts 18, 12, 6, 0).
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(digits[(v >> shift) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // A one- or two-byte tail sits at the top of the 24 bits with zeros below; one byte gives two
  // digits, two bytes give three.
  uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out.push_back(digits[(v >> 18) & 63]);
  out.push_back(digits[(v >> 12) & 63]);
  if (rest == 2) out.push_back(digits[(v >> 6) & 63]);
  // Only kNone skips padding, so kOptional pads too; one byte left needs two "=", two bytes need
  // one.
  if (padding != Base64Padding::kNone) out.append(3 - rest, '=');
}

std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  std::string out;
  AppendBase64(out, bytes, alphabet, padding);
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text, Base64Alphabet alphabet,
                                        Base64Padding padding) {
  // At most two trailing "=" are stripped; a third stays in the body and fails DigitValue.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  if (pad > 0 && padding == Base64Padding::kNone) return std::nullopt;
  // Without padding, and unless it is required, any length passes here; "Zg=" (pad 1, length 3)
  // fails.
  if ((pad > 0 || padding == Base64Padding::kRequired) && text.size() % 4 != 0) return std::nullopt;
  std::string_view body = text.substr(0, text.size() - pad);
  // One character alone carries six bits, less than a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = DigitValue(c, alphabet);
    if (v < 0) return std::nullopt;  // "=" inside the text too
    // Only the low `bits` bits (at most 13) are ever read, so bits shifted out of the top of acc
    // do no harm.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Fewer than eight bits left over are dropped, e.g. the four extra bits of "Zg".
  return out;
}

}  // namespace kelvrin::base
