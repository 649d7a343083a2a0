/*
 * Gives the 6-bit value of a character from the standard base64 alphabet.
 */
#include "internal/cliutil/base64.h"

namespace kelvrin::cliutil {

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace kelvrin::cliutil
