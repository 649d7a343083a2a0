#include "internal/command/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kelvrin::command {
namespace {

// A pseudo-terminal in raw mode: the writer side is a real terminal device.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    file_ = fdopen(slave, "w");
  }
  ~Pty() {
    if (file_ != nullptr) fclose(file_);
    if (master_ >= 0) close(master_);
  }
  FILE* file() const { return file_; }
  // What the terminal received until `n` bytes arrived.
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (out.size() < n && poll(&p, 1, 10000) > 0 && (p.revents & POLLIN)) {
      ssize_t got = read(master_, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  int master_ = -1;
  FILE* file_ = nullptr;
};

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
