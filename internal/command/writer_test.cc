#include "internal/command/writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/pty.h"

namespace kelvrin::command {

namespace {

using kelvrin::testing::Pty;

const std::string kHostile = "tag 9.9.9 \x1b]0;owned\x07\x1b[2J \xC2\x9B" "1m\x7f\n";
const std::string kShown = "tag 9.9.9 \\x1b]0;owned\\x07\\x1b[2J \\u009b1m\\u007f\n";

TEST(FileWriter, ATerminalGetsNoControlCharacterOfTheText) {
  Pty pty;
  if (pty.file() == nullptr) GTEST_SKIP() << "no pseudo-terminal available";
  FileWriter w(pty.file(), "/dev/pts");

  ASSERT_FALSE(w.Write(kHostile));
  EXPECT_EQ(pty.Read(kShown.size()), kShown);

  // A character cut between two writes arrives whole.
  ASSERT_FALSE(w.Write("\xE2\x82"));
  ASSERT_FALSE(w.Write("\xAC\n"));
  EXPECT_EQ(pty.Read(4), "\xE2\x82\xAC\n");

  // Styled text keeps the program's own bold heading; an escape character
  // of an outside value inside it is escaped all the same.
  struct Case {
    std::string styled, shown;
  } cases[] = {
      {"\x1b[1mID\x1b[0m\n", "\x1b[1mID\x1b[0m\n"},
      {"\x1b[1mI\x1b[2J\x1b]0;t\x07\x1b[0m \x1b[1m\xC2\x9B" "1m\x1b\n",
       "\x1b[1mI\\x1b[2J\\x1b]0;t\\x07\x1b[0m \x1b[1m\\u009b1m\\x1b\n"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(w.WriteStyled(c.styled));
    EXPECT_EQ(pty.Read(c.shown.size()), c.shown);
  }
}

// An outside value inside a line: escaped whole on a terminal, the exact
// bytes elsewhere.
TEST(Outside, EscapesLineBreaksOnlyOnATerminal) {
  Pty pty;
  if (pty.file() == nullptr) GTEST_SKIP() << "no pseudo-terminal available";
  FileWriter term(pty.file(), "/dev/pts");
  StringWriter buf;
  const std::string value = "ok\nFORGED\t9\x1b[2J\xC2\x85";
  const std::string shown = "ok\\nFORGED\\t9\\x1b[2J\\u0085";
  ASSERT_FALSE(term.Write("v=" + Outside(value) + "\n"));
  EXPECT_EQ(pty.Read(shown.size() + 3), "v=" + shown + "\n");
  ASSERT_FALSE(buf.Write("v=" + Outside(value) + "\n"));
  EXPECT_EQ(buf.str(), "v=" + value + "\n");
}

// Text keeps its pieces apart: own text runs are joined, outside values
// stay pieces of their own, and an empty piece is none.
TEST(Text, PiecesStayApart) {
  Text t = "a" + Outside("b\n") + "c" + 'd' + Outside("") + Outside("e");
  ASSERT_EQ(t.pieces().size(), 4u);
  EXPECT_FALSE(t.pieces()[0].outside);
  EXPECT_TRUE(t.pieces()[1].outside);
  EXPECT_EQ(t.pieces()[2].bytes, "cd");
  EXPECT_EQ(t.pieces()[3].bytes, "e");
  EXPECT_EQ(t.Raw(), "ab\ncde");
  EXPECT_EQ(t.Render(true), "ab\\ncde");
}

TEST(FileWriter, PipesAndFilesGetTheBytesAsTheyAre) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    FileWriter w(f, "tmp");
    ASSERT_FALSE(w.Write(kHostile));
  }
  std::rewind(f);
  std::string got(kHostile.size() + 8, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), f));
  EXPECT_EQ(got, kHostile);
  std::fclose(f);
}

}  // namespace
}  // namespace kelvrin::command
