// libcrypto (OpenSSL) for the whole of kelvrin and kelvrin-mcp, loaded on
// first use: the programs do not link it. Loading it costs most of a
// millisecond at every start, and only a few commands need a digest or a
// signature (the response cache, the updater, callback signing, the rare
// name beside a file that must be cut: see trustedfs/side_names.h; a
// transfer loads libcrypto anyway, through libcurl). Every use of libcrypto
// in these programs goes through this one loader. kelvrin-onboard links
// libcrypto and calls it directly for its own digests; what it shares with
// the other programs comes through here and finds the library loaded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::base {

// Every function below fails with "loading libcrypto: ..." when the library
// cannot be loaded or lacks a function the program uses; the first load's
// outcome holds for the process.

// The 32-byte SHA-256 digest of data.
Result<std::string> Sha256(std::string_view data);

// Incremental SHA-256: Update any number of times, then HexDigest (64
// lower-case hexadecimal digits) once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  Result<std::string> HexDigest();

 private:
  void* ctx_ = nullptr;
  Error err_;
};

// The 20-byte HMAC-SHA1 of data keyed with key.
Result<std::string> HmacSha1(std::string_view key, std::string_view data);

// Pure Ed25519 (RFC 8032) verification of `signature` over `message` with
// the 32-byte public key. Wrong lengths verify as false.
Result<bool> Ed25519Verify(std::string_view public_key, std::string_view message,
                           std::string_view signature);

// Loads the library of that name as the functions above load
// "libcrypto.so.3" and gives their error, if any (tests use other names).
Error CheckCryptoLibrary(const char* library);

}  // namespace kelvrin::base
