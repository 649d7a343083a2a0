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
      {"right-to-left override", "id 1\xE2\x80\xAE" "05", "id 1\\u202e05", "id 1\\u202e05"},
      {"line separator", "a\xE2\x80\xA8" "b", "a\\u2028b", "a\\u2028b"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.cell) << c.name;
    EXPECT_EQ(EscapeControls(c.in, true), c.lines) << c.name;
  }
}

using testing::Filtered;
using testing::HoldsControl;

// Every character that reorders what a terminal shows, and its neighbours
// that do not.
struct Reordering {
  const char* name;
  std::string utf8;
  std::string escaped;  // "" when the character is text
};
const Reordering kReordering[] = {
    {"ARABIC LETTER MARK", "\xD8\x9C", "\\u061c"},
    {"LEFT-TO-RIGHT MARK", "\xE2\x80\x8E", "\\u200e"},
    {"RIGHT-TO-LEFT MARK", "\xE2\x80\x8F", "\\u200f"},
    {"LINE SEPARATOR", "\xE2\x80\xA8", "\\u2028"},
    {"PARAGRAPH SEPARATOR", "\xE2\x80\xA9", "\\u2029"},
    {"LEFT-TO-RIGHT EMBEDDING", "\xE2\x80\xAA", "\\u202a"},
    {"RIGHT-TO-LEFT EMBEDDING", "\xE2\x80\xAB", "\\u202b"},
    {"POP DIRECTIONAL FORMATTING", "\xE2\x80\xAC", "\\u202c"},
    {"LEFT-TO-RIGHT OVERRIDE", "\xE2\x80\xAD", "\\u202d"},
    {"RIGHT-TO-LEFT OVERRIDE", "\xE2\x80\xAE", "\\u202e"},
    {"LEFT-TO-RIGHT ISOLATE", "\xE2\x81\xA6", "\\u2066"},
    {"RIGHT-TO-LEFT ISOLATE", "\xE2\x81\xA7", "\\u2067"},
    {"FIRST STRONG ISOLATE", "\xE2\x81\xA8", "\\u2068"},
    {"POP DIRECTIONAL ISOLATE", "\xE2\x81\xA9", "\\u2069"},
    {"ARABIC SEMICOLON (text)", "\xD8\x9B", ""},
    {"ZERO WIDTH JOINER (text)", "\xE2\x80\x8D", ""},
    {"NARROW NO-BREAK SPACE (text)", "\xE2\x80\xAF", ""},
    {"INVISIBLE PLUS (text)", "\xE2\x81\xA4", ""},
    {"NOMINAL DIGIT SHAPES (text)", "\xE2\x81\xAF", ""},
    {"HEBREW LETTER ALEF (text)", "\xD7\x90", ""},
};

// On a terminal a reordering character shows as its \uNNNN escape, in a
// line (EscapeControls, whose width is what the terminal shows) and through
// the filter alike; text around it stays.
TEST(TerminalFilter, ReorderingCharactersShowEscaped) {
  for (const Reordering& c : kReordering) {
    const std::string in = "amount 1" + c.utf8 + "00 \xD7\x90";
    const std::string want = "amount 1" + (c.escaped.empty() ? c.utf8 : c.escaped) + "00 \xD7\x90";
    EXPECT_EQ(EscapeControls(in), want) << c.name;
    EXPECT_EQ(Filtered(in), want) << c.name;
    EXPECT_EQ(HoldsControl(in), !c.escaped.empty()) << c.name;
    EXPECT_FALSE(HoldsControl(Filtered(in))) << c.name;
    EXPECT_EQ(Outside(in, false), in) << c.name;  // pipes and files: the exact bytes
    // Cut anywhere inside the character, it shows the same.
    for (size_t cut = 9; cut < 9 + c.utf8.size(); cut++) {
      TerminalFilter f;
      std::string out;
      f.Filter(std::string_view(in).substr(0, cut), out);
      f.Filter(std::string_view(in).substr(cut), out);
      f.Finish(out);
      EXPECT_EQ(out, want) << c.name << " cut at " << cut;
    }
  }
}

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
  nlohmann::json doc = {{"name", "x\x7f\xC2\x9B" "1m\xC2\x85 \x1b[2J \xE2\x80\xA8 \xE2\x80\xAE" "01 \xD8\x9C\\\xE2\x81\xA7"},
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
