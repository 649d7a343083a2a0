// Standard base64 (RFC 4648 section 4 alphabet).
#pragma once

namespace kelvrin::cliutil {

// The 6-bit value of a base64 digit; -1 for any other character ('=' too).
int Base64Digit(char c);

}  // namespace kelvrin::cliutil
