/*
 * Tests Sandbox's terminal runs: programs started on a terminal, driven by typing, writing raw
 * bytes, resizing, and killing, with the screen read back afterwards. They check echo, which
 * streams are terminals, and window size. Each case runs a /bin/sh script whose output shows what
 * the terminal did. A further test checks that PlainText strips escape sequences and \r\n pairs.
 */
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace kelvrin::testing {
namespace {

const std::string kSh = "/bin/sh";

// Overlapping matches count, since the search resumes one past each hit: "aaa" holds "aa" twice.
size_t Occurrences(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(TerminalTest, SecretReadWithEchoOff) {
  Sandbox sb;
  auto t = sb.StartOnTerminal(
      kSh, {"-c", "stty -echo; printf 'Secret: '; read x; stty echo; echo; echo got:$x"});
  ASSERT_TRUE(t.WaitForScreen("Secret: ")) << t.Screen();
  // stty -echo runs before the prompt is printed, so echo is already off once "Secret: " shows.
  ASSERT_TRUE(t.WaitForEcho(false));
  EXPECT_FALSE(t.EchoEnabled());
  t.TypeLine("hunter2");
  auto r = t.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.screen.find("got:hunter2"), std::string::npos) << r.screen;
  // Only the program's own line shows it; the typing did not.
  EXPECT_EQ(Occurrences(r.screen, "hunter2"), 1u) << r.screen;
  // Everything the script wrote went to the screen; none of it came through out.
  EXPECT_TRUE(r.out.empty());
}

TEST(TerminalTest, TypedLineIsEchoed) {
  Sandbox sb;
  auto t = sb.StartOnTerminal(kSh, {"-c", "printf 'Name: '; read x; echo got:$x"});
  ASSERT_TRUE(t.WaitForScreen("Name: "));
  EXPECT_TRUE(t.EchoEnabled());
  t.TypeLine("ada");
  ASSERT_TRUE(t.WaitForScreen("got:ada"));
  auto r = t.Wait();
  EXPECT_EQ(r.exit_code, 0);
  // Echo, then the program's line; the terminal turns "\n" into "\r\n".
  EXPECT_NE(r.screen.find("Name: ada\r\ngot:ada\r\n"), std::string::npos) << r.screen;
}

// Each case picks which streams sit on the terminal. The probe reports on stderr, so its lines
// reach the screen with \r\n when stderr is on the terminal, or err with plain \n otherwise. An
// empty expectation always matches, since find("") is 0.
TEST(TerminalTest, WhichStreamsAreTerminals) {
  Sandbox sb;
  const std::string probe =
      "for fd in 0 1 2; do if [ -t $fd ]; then echo $fd:tty >&2; else echo $fd:pipe >&2; fi; done; "
      "echo out; echo TERM=$TERM";
  struct Case {
    bool in, out, err;
    std::string term;
    std::string screen_has, err_has, out_has;
  };
  const Case cases[] = {
      {true, true, true, "xterm", "0:tty\r\n1:tty\r\n2:tty\r\nout\r\nTERM=xterm\r\n", "", ""},
      {true, true, false, "xterm", "out\r\nTERM=xterm\r\n", "0:tty\n1:tty\n2:pipe\n", ""},
      {true, false, false, "xterm", "", "0:tty\n1:pipe\n2:pipe\n", "out\nTERM=xterm\n"},
      {false, true, false, "", "out\r\nTERM=\r\n", "0:pipe\n1:tty\n2:pipe\n", ""},
  };
  for (const auto& c : cases) {
    TerminalOptions terminal;
    terminal.stdin_on_terminal = c.in;
    terminal.stdout_on_terminal = c.out;
    terminal.stderr_on_terminal = c.err;
    terminal.term = c.term;
    auto r = sb.StartOnTerminal(kSh, {"-c", probe}, {}, terminal).Wait();
    SCOPED_TRACE(r.Describe());
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_NE(r.screen.find(c.screen_has), std::string::npos);
    EXPECT_NE(r.err.find(c.err_has), std::string::npos);
    EXPECT_NE(r.out.find(c.out_has), std::string::npos);
  }
}

TEST(TerminalTest, SizeAndResize) {
  Sandbox sb;
  auto t = sb.StartOnTerminal(
      kSh, {"-c", "stty size; trap 'stty size; exit 0' WINCH; echo waiting; while :; do sleep 0.01; done"},
      {}, {.rows = 40, .cols = 120});
  // stty size prints rows, then columns.
  ASSERT_TRUE(t.WaitForScreen("40 120\r\n")) << t.Screen();
  ASSERT_TRUE(t.WaitForScreen("waiting"));
  // The resize sends SIGWINCH, which runs the trap: it prints the new size and exits, ending the
  // loop.
  t.Resize(30, 100);
  auto r = t.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.screen.find("30 100\r\n"), std::string::npos) << r.screen;
}

TEST(TerminalTest, StdinTextOnTerminalIsTyped) {
  Sandbox sb;
  // The "\r" is a typed Enter, which the terminal turns into the end of the line that read takes.
  auto t = sb.StartOnTerminal(kSh, {"-c", "read x; echo got:$x"}, {.stdin_text = "typed\r"});
  auto r = t.Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.screen.find("got:typed"), std::string::npos) << r.screen;
}

TEST(TerminalTest, EndOfInputAndKill) {
  Sandbox sb;
  auto t = sb.StartOnTerminal("/bin/cat", {});
  t.Write("abc\x04");  // Ctrl-D after text ends the read; a second one ends input
  // The terminal's echo of "abc" is followed by cat's copy, with no newline between them.
  ASSERT_TRUE(t.WaitForScreen("abcabc"));
  // With nothing pending, Ctrl-D makes read return 0, so cat ends with status 0.
  t.Write("\x04");
  EXPECT_EQ(t.Wait().exit_code, 0);

  // exec makes sleep replace the shell, so the kill lands on the waiting program itself.
  auto k = sb.StartOnTerminal(kSh, {"-c", "echo up; exec sleep 60"});
  ASSERT_TRUE(k.WaitForScreen("up"));
  k.Kill();
  EXPECT_EQ(k.Wait().signal, SIGKILL);
}

}  // namespace
}  // namespace kelvrin::testing

namespace kelvrin::testing {
namespace {

// The cases cover CSI sequences, OSC sequences ended by BEL or ESC \, a charset selection, and ESC
// 7, all removed. A lone \r is kept, and an escape cut off at the end is dropped.
TEST(PlainTextTest, RemovesEscapesAndCarriageReturns) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain\r\ntext\r\n", "plain\ntext\n"},
      {"\x1b[1;31mred\x1b[0m \x1b[2K\x1b[?25lx", "red x"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b(Bok\x1b" "7", "ok"},
      {"progress\rdone", "progress\rdone"},
      {"cut\x1b[", "cut"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvrin::testing
