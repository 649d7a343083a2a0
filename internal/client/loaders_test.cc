// libcurl is loaded on first use: the real library loads and works, and a
// missing library or function is an error value.
#include <gtest/gtest.h>

#include "internal/client/curl_api.h"

namespace kelvrin::client {
namespace {

TEST(CurlLoader, LoadsTheRealLibrary) {
  auto curl = Curl();
  ASSERT_TRUE(curl.ok()) << curl.error().message();
  CURL* h = (*curl)->easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ((*curl)->easy_setopt(h, CURLOPT_URL, "http://127.0.0.1/"), CURLE_OK);
  (*curl)->easy_cleanup(h);
  EXPECT_EQ(*Curl(), *curl);  // loaded once
}

TEST(CurlLoader, MissingLibraryOrFunctionIsAnError) {
  auto missing = LoadCurlApi("libkelvrin-no-such-library.so.0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("loading libcurl: libkelvrin-no-such-library.so.0", 0),
            0u)
      << missing.error().message();

  auto wrong = LoadCurlApi("libc.so.6");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "loading libcurl: libc.so.6 has no curl_global_init");
}

}  // namespace
}  // namespace kelvrin::client
