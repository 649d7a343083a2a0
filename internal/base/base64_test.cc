/*
 * Checks the Base64 coder against the RFC 4648 vectors, checks that the two alphabets refuse each
 * other's last two digits, round-trips every byte value at every tail length, and lists texts that
 * each padding rule must accept or refuse.
 */
#include "internal/base/base64.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelvrin::base {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;

TEST(Base64, EncodesTheRfcVectorsWithAndWithoutPadding) {
  struct Case {
    const char* bytes;
    const char* padded;
    const char* unpadded;
  };
  // Each case gives the bytes with their padded and unpadded encodings; empty bytes give empty
  // text either way.
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"foob", "Zm9vYg==", "Zm9vYg"},
                        Case{"fooba", "Zm9vYmE=", "Zm9vYmE"}, Case{"foobar", "Zm9vYmFy", "Zm9vYmFy"}}) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.padded) << c.bytes;
    EXPECT_EQ(EncodeBase64(c.bytes, A::kStandard, P::kNone), c.unpadded) << c.bytes;
    for (P p : {P::kRequired, P::kOptional}) EXPECT_EQ(DecodeBase64(c.padded, A::kStandard, p), c.bytes);
    // kRequired is left out because some unpadded texts, such as "Zg", are not a multiple of four
    // long.
    for (P p : {P::kOptional, P::kNone}) EXPECT_EQ(DecodeBase64(c.unpadded, A::kStandard, p), c.bytes);
  }
}

TEST(Base64, TheTwoAlphabetsDifferInTheirLastTwoDigits) {
  // The bits 111110 111111 111110 111111 give the digits 62, 63, 62, 63, so the two alphabets
  // write these bytes differently.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(EncodeBase64(bytes), "+/+/");
  EXPECT_EQ(EncodeBase64(bytes, A::kURL, P::kNone), "-_-_");
  EXPECT_EQ(DecodeBase64("-_-_", A::kURL, P::kNone), bytes);
  EXPECT_EQ(DecodeBase64("+/+/", A::kURL, P::kNone), std::nullopt);
  // The default alphabet is the standard one, which rejects "-" and "_".
  EXPECT_EQ(DecodeBase64("-_-_"), std::nullopt);
}

TEST(Base64, EveryByteValueComesBack) {
  std::string bytes;
  for (int i = 0; i < 256; i++) bytes.push_back(static_cast<char>(i));
  // Dropping 0..5 leading bytes leaves lengths 256..251, whose remainders mod 3 are 1, 0, 2, 1, 0,
  // 2, so every tail length is covered.
  for (size_t n = 0; n <= 5; n++) {
    std::string part = bytes.substr(n);
    for (A a : {A::kStandard, A::kURL}) {
      for (P p : {P::kRequired, P::kOptional, P::kNone}) {
        EXPECT_EQ(DecodeBase64(EncodeBase64(part, a, p), a, p), part) << n;
      }
    }
  }
}

TEST(Base64, RefusesWhatNoEncoderWrites) {
  struct Case {
    const char* text;
    bool required, optional, none;  // accepted under each padding rule
  };
  for (const Case& c : {
           // "Zg" is refused under kRequired only because its length is not a multiple of four.
           // "Zg==garbage" ends in no "=", so its inner "=" reaches DigitValue and fails.
           Case{"Zg", false, true, true},
           Case{"Zg==", true, true, false},
           Case{"Zg=", false, false, false},       // padded, but not to four
           Case{"Z", false, false, false},         // six bits are not a byte
           Case{"Z===", false, false, false},      // three "=" at most two
           Case{"Zg==Zg==", false, false, false},  // "=" only at the end
           Case{"Zg==garbage", false, false, false},
           Case{"Zm 9v", false, false, false},
           Case{"Zm9v\n", false, false, false},
           Case{"Zm9*", false, false, false},
       }) {
    EXPECT_EQ(DecodeBase64(c.text, A::kStandard, P::kRequired).has_value(), c.required) << c.text;
    EXPECT_EQ(DecodeBase64(c.text, A::kStandard, P::kOptional).has_value(), c.optional) << c.text;
    // The same text is tried under all three rules, so a case pins down which rule accepts it.
    EXPECT_EQ(DecodeBase64(c.text, A::kStandard, P::kNone).has_value(), c.none) << c.text;
  }
}

}  // namespace
}  // namespace kelvrin::base
