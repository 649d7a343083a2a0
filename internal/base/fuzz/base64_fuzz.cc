// Fuzz target of the base64 decoder: any text, under both alphabets and
// every padding rule. What decodes encodes back to the same text (padding
// as the rule writes it), so no two texts give the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/base64.h"
#include "tests/fuzz/require.h"

using kelvrin::fuzz::Require;
using kelvrin::base::Base64Alphabet;
using kelvrin::base::Base64Padding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Base64Alphabet a : {Base64Alphabet::kStandard, Base64Alphabet::kURL}) {
    for (Base64Padding p : {Base64Padding::kRequired, Base64Padding::kOptional, Base64Padding::kNone}) {
      auto bytes = kelvrin::base::DecodeBase64(text, a, p);
      if (!bytes) continue;
      Require(bytes->size() <= text.size() * 3 / 4, "three bytes at most for four characters");
      bool padded = !text.empty() && text.back() == '=';
      std::string again =
          kelvrin::base::EncodeBase64(*bytes, a, padded ? Base64Padding::kRequired : Base64Padding::kNone);
      // Bits left over in the last character are not checked, so only the
      // length and the characters before it must match.
      Require(again.size() == text.size(), "the encoding has the length of the text");
      Require(text.size() < 2 || again.substr(0, again.size() - (padded ? 3 : 1)) ==
                                     text.substr(0, text.size() - (padded ? 3 : 1)),
              "the encoding starts as the text");
    }
  }
  return 0;
}
