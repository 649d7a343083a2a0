#include "internal/command/writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/pty.h"

namespace kelvrin::command {
namespace {

using testsupport::Pty;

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

  // Styled text of the program keeps its bold heading.
  const std::string bold = "\x1b[1mID\x1b[0m\n";
  ASSERT_FALSE(w.WriteStyled(bold));
  EXPECT_EQ(pty.Read(bold.size()), bold);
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
