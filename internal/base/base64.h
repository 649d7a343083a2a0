// Base64 (RFC 4648): the standard alphabet ("+/", section 4) and the URL and
// file name safe one ("-_", section 5), with or without "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvrin::base {

enum class Base64Alphabet {
  kStandard,  // A-Z a-z 0-9 + /
  kURL,       // A-Z a-z 0-9 - _
};

enum class Base64Padding {
  // Encoding pads to a multiple of four; decoding wants that length with
  // one or two "=" only at the end.
  kRequired,
  // Decoding takes the text with its padding or without any.
  kOptional,
  // Encoding writes no "="; decoding refuses one.
  kNone,
};

// The four-character groups of `bytes` appended to `out`. kOptional pads.
void AppendBase64(std::string& out, std::string_view bytes,
                  Base64Alphabet alphabet = Base64Alphabet::kStandard,
                  Base64Padding padding = Base64Padding::kRequired);
std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                         Base64Padding padding = Base64Padding::kRequired);

// The bytes of `text`; nothing when it holds a character outside the
// alphabet (white space too), padding the rule refuses, or a length no
// encoding gives. Bits left over in the last character are not checked.
std::optional<std::string> DecodeBase64(std::string_view text,
                                        Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                        Base64Padding padding = Base64Padding::kRequired);

}  // namespace kelvrin::base
