// libsecret is loaded when the keyring is first asked; a missing library or
// function is an error value (the round trip through a real keyring daemon
// is in keyring_daemon_test.cc).
#include "internal/config/secret_api.h"

#include <gtest/gtest.h>

namespace kelvrin::config {
namespace {

TEST(SecretLoader, LoadsTheRealLibrary) {
  auto secret = Secret();
  ASSERT_TRUE(secret.ok()) << secret.error().message();
  EXPECT_NE((*secret)->password_lookup_sync, nullptr);
  EXPECT_NE((*secret)->error_free, nullptr);  // from GLib, found through libsecret
  EXPECT_EQ(*Secret(), *secret);              // loaded once
}

TEST(SecretLoader, MissingLibraryOrFunctionIsAnError) {
  auto missing = LoadSecretApi("libkelvrin-no-such-library.so.0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("loading libsecret: libkelvrin-no-such-library.so.0", 0),
            0u)
      << missing.error().message();
  auto wrong = LoadSecretApi("libc.so.6");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "loading libsecret: libc.so.6 has no secret_password_lookup_sync");
}

}  // namespace
}  // namespace kelvrin::config
