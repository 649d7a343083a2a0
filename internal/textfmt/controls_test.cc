#include "internal/textfmt/controls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/jsontext/json.h"
#include "internal/textfmt/textfmt_testing.h"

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

using testing::Filtered;
using testing::HoldsControl;

TEST(TerminalFilter, EscapesWhatTheProgramDidNotWrite) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text and its own line breaks", "a b\n\tc \xC3\xA9 \xE2\x82\xAC\n", "a b\n\tc \xC3\xA9 \xE2\x82\xAC\n"},
      {"clipboard write and clear screen", "x \x1b]52;c;aGk=\x07 \x1b[2J", "x \\x1b]52;c;aGk=\\x07 \\x1b[2J"},
      {"title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"carriage return", "a\rb", "a\\rb"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL as a JSON escape", "a\x7f" "b", "a\\u007fb"},
      {"C1 CSI", "x\xC2\x9B" "2J", "x\\u009b2J"},
      {"first and last C1", "\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
      {"U+00A0 is text", "\xC2\xA0", "\xC2\xA0"},
      {"a lone byte that is not UTF-8", "a\x9B" "b", "a\\x9bb"},
      {"a cut character at the end", "a\xE2\x82", "a\\xe2\\x82"},
      {"escapes already written stay", "\\x1b \\u009b", "\\x1b \\u009b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filtered(c.in), c.want) << c.name;
    EXPECT_FALSE(HoldsControl(Filtered(c.in))) << c.name;
    // Text escaped for a line already passes unchanged.
    std::string once = EscapeControls(c.in, true);
    EXPECT_EQ(Filtered(once), once) << c.name;
  }
}

// Output written in pieces shows as the same output written at once, at
// whatever byte the pieces are cut (a four-byte character, a C1 control and
// an escape among them).
TEST(TerminalFilter, PiecesShowAsTheWhole) {
  const std::string text = "\xF0\x9F\x98\x80 x\xC2\x9B y\x1b[1m \xE2\x82\xAC\xC3\xA9\x7f\n";
  const std::string whole = Filtered(text);
  for (size_t a = 0; a <= text.size(); a++) {
    for (size_t b = a; b <= text.size(); b++) {
      TerminalFilter f;
      std::string out;
      f.Filter(std::string_view(text).substr(0, a), out);
      f.Filter(std::string_view(text).substr(a, b - a), out);
      f.Filter(std::string_view(text).substr(b), out);
      f.Finish(out);
      ASSERT_EQ(out, whole) << "cut at " << a << " and " << b;
    }
  }
}

// JSON on a terminal stays JSON with the same value.
TEST(TerminalFilter, JSONKeepsItsValue) {
  nlohmann::json doc = {{"name", "x\x7f\xC2\x9B" "1m\xC2\x85 \x1b[2J \xE2\x80\xA8"},
                        {"list", {"\xC2\x80", "plain", 12}}};
  for (int indent : {0, 2}) {
    jsontext::EncodeOptions enc;
    enc.indent = indent;
    std::string text = jsontext::Encode(doc, enc);
    std::string shown = Filtered(text);
    EXPECT_FALSE(HoldsControl(shown)) << shown;
    auto back = jsontext::Decode(shown);
    ASSERT_TRUE(back.ok()) << shown;
    EXPECT_EQ(*back, doc);
  }
}

}  // namespace
}  // namespace kelvrin::textfmt
