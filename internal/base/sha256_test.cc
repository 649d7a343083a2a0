/*
 * Checks Sha256Of against the digests published with the standard and against libcrypto's SHA256
 * over every length from 0 to 299 bytes, comparing both as lower-case hex.
 */
#include "internal/base/sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace kelvrin::base {
namespace {

// Two hex digits per byte, high nibble first: 0x9f gives "9f".
std::string hex(const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string digest(std::string_view data) { return hex(Sha256Of(data).data(), 32); }

// The published examples, and libcrypto's digest of every length that
// ends on either side of a block's padding, over bytes of every value.
TEST(Sha256Test, MatchesThePublishedDigestsAndLibcryptoAtEveryLength) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(digest(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  std::string data;
  // Lengths 0 to 299 cross, several times, the point in a 64-byte block (56 bytes modulo 64) past
  // which the length field no longer fits after the message.
  for (int n = 0; n < 300; ++n) {
    uint8_t want[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), want);
    EXPECT_EQ(digest(data), hex(want, sizeof want)) << data.size() << " bytes";
    data += static_cast<char>(n * 37 + 11);
  }
}

}  // namespace
}  // namespace kelvrin::base
