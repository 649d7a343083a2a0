// Checks of the terminal filter shared by its tests and its fuzz target.
#pragma once

#include <string>
#include <string_view>

#include "internal/textfmt/controls.h"

namespace kelvrin::textfmt::testing {

// `in` through one TerminalFilter in a single piece, finished.
inline std::string Filtered(std::string_view in) {
  TerminalFilter f;
  std::string out;
  f.Filter(in, out);
  f.Finish(out);
  return out;
}

// Whether `s` holds a control byte a terminal acts on: C0 but line feed and
// tab, DEL, a two-byte C1 character (C2 80 to C2 9F), and C2 before a byte
// that does not continue it (not UTF-8: a terminal may take it for anything).
inline bool HoldsControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace kelvrin::textfmt::testing
