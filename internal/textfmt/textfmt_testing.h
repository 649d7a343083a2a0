// Checks of the terminal filter shared by its tests, its fuzz target and
// the end-to-end tests that read what a terminal showed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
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

// Whether `s` holds a character that reorders what a terminal shows: the
// Arabic letter mark U+061C (D8 9C), the marks U+200E and U+200F (E2 80 8E,
// E2 80 8F), the line and paragraph separators and the embeddings and
// overrides U+2028-U+202E (E2 80 A8 to E2 80 AE), and the isolates
// U+2066-U+2069 (E2 81 A6 to E2 81 A9). Returns its offset, or npos.
inline size_t FindReordering(std::string_view s) {
  auto at = [&s](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  for (size_t i = 0; i < s.size(); i++) {
    if (at(i) == 0xD8 && at(i + 1) == 0x9C) return i;
    if (at(i) == 0xE2 && at(i + 1) == 0x80 &&
        (at(i + 2) == 0x8E || at(i + 2) == 0x8F || (at(i + 2) >= 0xA8 && at(i + 2) <= 0xAE))) {
      return i;
    }
    if (at(i) == 0xE2 && at(i + 1) == 0x81 && at(i + 2) >= 0xA6 && at(i + 2) <= 0xA9) return i;
  }
  return std::string_view::npos;
}

// Whether `s` holds a control byte a terminal acts on: C0 but line feed and
// tab, DEL, a two-byte C1 character (C2 80 to C2 9F), and C2 before a byte
// that does not continue it (not UTF-8: a terminal may take it for
// anything); or a character that reorders what the terminal shows.
inline bool HoldsControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return FindReordering(s) != std::string_view::npos;
}

// Why what a terminal showed (raw bytes, "\r\n" line ends) lets an outside
// value out of its line; empty when it holds. The outside values hold a line
// feed followed by FORGED (any case) and a tab, escape sequences, C1
// controls and characters that reorder text: no escape character may show
// but the program's own bold, no C1 control or reordering character raw, no
// line may begin with FORGED, and every FORGED must follow an escaped line
// feed (\n as text, %0a in a URL) and no raw tab.
inline std::string ForgedLine(const std::string& screen) {
  auto own = [&screen](size_t at) {
    return screen.compare(at, 4, kBoldOn) == 0 || screen.compare(at, 4, kStyleOff) == 0;
  };
  for (size_t i = 0; i < screen.size(); i++) {
    auto c = static_cast<unsigned char>(screen[i]);
    if (c == 0x1b && !own(i)) return "a raw escape character at byte " + std::to_string(i);
    if (c == 0xC2 && i + 1 < screen.size() && static_cast<unsigned char>(screen[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(screen[i + 1]) <= 0x9F) {
      return "a raw C1 control at byte " + std::to_string(i);
    }
  }
  if (size_t at = FindReordering(screen); at != std::string::npos) {
    return "a raw character that reorders text at byte " + std::to_string(at);
  }
  const std::string lower = strings::ToLower(screen);
  for (size_t at = lower.find("forged"); at != std::string::npos; at = lower.find("forged", at + 1)) {
    size_t start = at;
    while (start >= 4 && own(start - 4)) start -= 4;  // the program's own bold before the text
    if (start == 0 || screen[start - 1] == '\n' || screen[start - 1] == '\r') {
      return "a line that begins with FORGED at byte " + std::to_string(at);
    }
    if ((start < 2 || screen.compare(start - 2, 2, "\\n") != 0) &&
        (start < 3 || lower.compare(start - 3, 3, "%0a") != 0)) {
      return "FORGED not after an escaped line feed at byte " + std::to_string(at);
    }
    if (at + 6 < screen.size() && screen[at + 6] == '\t') {
      return "a raw tab after FORGED at byte " + std::to_string(at);
    }
  }
  return "";
}

}  // namespace kelvrin::textfmt::testing
