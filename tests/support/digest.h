// Digests for tests that pin or compare file contents.
#pragma once

#include <string>
#include <string_view>

namespace kelvrin::testing {

// The SHA-256 of `bytes` in lower-case hex.
std::string Sha256Hex(std::string_view bytes);

}  // namespace kelvrin::testing
