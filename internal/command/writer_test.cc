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
  EXPECT_EQ(Outside(term, value), "ok\\nFORGED\\t9\\x1b[2J\\u0085");
  EXPECT_EQ(Outside(buf, value), value);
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
