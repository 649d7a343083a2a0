// libcrypto is loaded on first use: the real library loads and works, and a
// missing library or function is an error value.
#include "internal/base/crypto_api.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvrin::base {
namespace {

std::string Hex(std::string_view bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    hex += "0123456789abcdef"[c >> 4];
    hex += "0123456789abcdef"[c & 15];
  }
  return hex;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Every use of libcrypto in the program goes through the one loader: each
// function against a published test vector.
TEST(CryptoLoader, EveryFunctionWorks) {
  auto sum = Sha256("abc");
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  EXPECT_EQ(Hex(*sum), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Sha256Stream stream;
  for (std::string_view piece : {"a", "", "bc"}) stream.Update(piece);
  auto streamed = stream.HexDigest();
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  EXPECT_EQ(*streamed, Hex(*sum));

  // RFC 2202, test case 2.
  auto mac = HmacSha1("Jefe", "what do ya want for nothing?");
  ASSERT_TRUE(mac.ok()) << mac.error().message();
  EXPECT_EQ(Hex(*mac), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");

  // RFC 8032, test 1 (the empty message).
  const std::string key = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string signature = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd"
      "25bf5f0595bbe24655141438e7a100b");
  auto good = Ed25519Verify(key, "", signature);
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_TRUE(*good);
  std::string altered = signature;
  altered[0] ^= 1;
  EXPECT_FALSE(*Ed25519Verify(key, "", altered));
  EXPECT_FALSE(*Ed25519Verify(key, "x", signature));
  EXPECT_FALSE(*Ed25519Verify(key.substr(1), "", signature));
}

TEST(CryptoLoader, MissingLibraryOrFunctionIsAnError) {
  Error missing = CheckCryptoLibrary("libkelvrin-no-such-library.so.0");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message().rfind("loading libcrypto: ", 0), 0u);
  Error wrong = CheckCryptoLibrary("libc.so.6");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.message(), "loading libcrypto: libc.so.6 has no SHA256");
  EXPECT_FALSE(CheckCryptoLibrary("libcrypto.so.3"));
}

}  // namespace
}  // namespace kelvrin::base
