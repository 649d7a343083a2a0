#include "internal/textfmt/controls.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvrin::textfmt {
namespace {

TEST(EscapeControls, ControlCharactersBecomeVisible) {
  struct Case {
    const char* name;
    std::string in;
    std::string cell;   // everything escaped
    std::string lines;  // line feeds and tabs kept
  } cases[] = {
      {"plain text", "Gold & <silver> \xC3\xA9", "Gold & <silver> \xC3\xA9", "Gold & <silver> \xC3\xA9"},
      {"clipboard write", "\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07", "\\x1b]52;c;aGk=\\x07"},
      {"clear screen", "\x1b[2J", "\\x1b[2J", "\\x1b[2J"},
      {"carriage return", "a\rb", "a\\rb", "a\\rb"},
      {"line feed and tab", "a\nb\tc", "a\\nb\\tc", "a\nb\tc"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", "a\\x00b\\x7f"},
      {"C1 control U+009B", "x\xC2\x9B" "1m", "x\\u009b1m", "x\\u009b1m"},
      {"U+00A0 is not a control", "\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},
      {"a byte that is not UTF-8", "a\x9B" "b", "a\\x9bb", "a\\x9bb"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.cell) << c.name;
    EXPECT_EQ(EscapeControls(c.in, true), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace kelvrin::textfmt
