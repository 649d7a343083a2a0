// SHA-256 (FIPS 180-4) in the program itself, for names that must be told
// apart by their whole text without a library loaded first (the names made
// beside a file: see cliutil/side_names.h). Digests of outside data that
// libcrypto is loaded for anyway go through client/crypto_api.h.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kelvrin::base {

// The 32-byte SHA-256 digest of `data`.
std::array<uint8_t, 32> Sha256Of(std::string_view data);

}  // namespace kelvrin::base
