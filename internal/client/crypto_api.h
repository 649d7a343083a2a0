// SHA-256 from OpenSSL's libcrypto, loaded on first use. The program does
// not link libcrypto: loading it costs most of a millisecond at every start,
// and only the response cache needs a digest (a transfer loads libcrypto
// anyway, through libcurl).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::client {

// The 32-byte SHA-256 digest of data, or "loading libcrypto: ..." when the
// library cannot be loaded.
Result<std::string> Sha256(std::string_view data);

// The SHA256 function of the library of that name (Sha256() uses
// "libcrypto.so.3"; tests use other names).
using Sha256Function = unsigned char* (*)(const unsigned char* data, size_t size,
                                          unsigned char* digest);
Result<Sha256Function> LoadSha256(const char* library);

}  // namespace kelvrin::client
