/*
 * Turns bytes into a SHA-256 digest written as 64 lower-case hex characters.
 */
#include "tests/support/digest.h"

#include <openssl/sha.h>

namespace kelvrin::testing {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    // High nibble first, so byte 0xa5 becomes "a5".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace kelvrin::testing
