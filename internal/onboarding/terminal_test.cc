#include "internal/onboarding/terminal.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace kelvrin::onboarding {
namespace {

// Reads one line from a pipe that holds `input` and then ends.
Result<std::string> ReadFromPipe(const std::string& input) {
  int fds[2];
  if (pipe(fds) != 0) return Error("pipe");
  (void)!write(fds[1], input.data(), input.size());
  close(fds[1]);
  auto line = readTerminalLine(fds[0]);
  close(fds[0]);
  return line;
}

TEST(OnboardReadTerminalLineTest, Cases) {
  struct Case {
    std::string input;
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"approve abc\n", "approve abc", ""},
      {"approve abc\r\n", "approve abc", ""},
      {"a\rb\n", "ab", ""},
      {"\n", "", ""},
      {std::string(1024, 'k') + "\n", std::string(1024, 'k'), ""},
      {std::string(1025, 'k') + "\n", "", "terminal input exceeded limit"},
      {"no line feed", "", "terminal input failed"},
      {"", "", "terminal input failed"},
      {"first\nsecond\n", "first", ""},
  };
  for (const Case& c : cases) {
    auto line = ReadFromPipe(c.input);
    EXPECT_EQ(line.error().message(), c.error) << c.input.substr(0, 20);
    if (line.ok()) {
      EXPECT_EQ(*line, c.line);
    }
  }
}

TEST(OnboardTerminalTest, PrivateLineOnPseudoTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(terminalInput(slave));
  const std::string typed = "s3cret-key\r";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  auto line = readPrivateLine(slave);
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "s3cret-key");
  struct termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO) << "echo restored";
  close(master);
  close(slave);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(terminalInput(fds[0]));
  EXPECT_EQ(readPrivateLine(fds[0]).error().message(), "private terminal required");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace kelvrin::onboarding
