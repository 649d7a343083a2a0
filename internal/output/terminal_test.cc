#include "internal/output/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/output/output.h"
#include "internal/output/output_testing.h"
#include "internal/base/utf8.h"
#include "internal/textfmt/controls.h"
#include "tests/support/pty.h"

namespace kelvrin::output {

namespace {

TEST(IsTerminal, WhichWritersAreTerminals) {
  BufferWriter buf;
  EXPECT_FALSE(isTerminal(buf));
  TeeWriter tee(Stdout(), buf);
  EXPECT_FALSE(isTerminal(tee));  // the --deliver tee never is

  FILE* null = fopen("/dev/null", "w");
  ASSERT_NE(null, nullptr);
  FileWriter devnull(null, "/dev/null");
  EXPECT_TRUE(isTerminal(devnull));  // a character device

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(isTerminalFd(fds[1]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(isTerminalFd(fds[1]));  // status cannot be read

  char path[] = "/tmp/kelvrin-terminal-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(isTerminalFd(fd));
  close(fd);
  unlink(path);
  fclose(null);
}

// A buffer that says it reaches a terminal, standing for standard output on
// one (its own filter of controls is command::FileWriter's, tested there).
class ReachesTerminal : public BufferWriter {
 public:
  bool terminal() const override { return true; }
};

// The --deliver tee: the delivered copy holds the exact bytes whatever
// standard output is; standard output on a terminal shows an outside value's
// line feeds and tabs escaped, as it does without a tee.
TEST(TeeWriter, DeliveredBytesAreExactAndTheTerminalKeepsItsEscapes) {
  const std::string value = "line1\nline2\tT";
  struct Case {
    const char* name;
    bool stdout_terminal;
    std::string shown;  // on standard output
  } cases[] = {
      {"standard output on a terminal", true, "v: line1\\nline2\\tT\n"},
      {"standard output a pipe", false, "v: line1\nline2\tT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReachesTerminal term;
    BufferWriter pipe, captured;
    BufferWriter& out = c.stdout_terminal ? static_cast<BufferWriter&>(term) : pipe;
    TeeWriter tee(out, captured);
    EXPECT_FALSE(tee.terminal());
    ASSERT_FALSE(tee.Write("v: " + command::Outside(value) + "\n"));
    EXPECT_EQ(out.str(), c.shown);
    EXPECT_EQ(captured.str(), "v: " + value + "\n");

    // Output laid out on the widths of outside values is drawn for each
    // part: the terminal's on the escaped cell, the copy's on the bytes.
    out.clear();
    captured.clear();
    ASSERT_FALSE(tee.ForEachSink([&value](Writer& sink) {
      return sink.Write(textfmt::Outside(value, sink.terminal()) + "|" +
                        std::to_string(utf8::RuneCount(textfmt::Outside(value, sink.terminal()))) + "\n");
    }));
    EXPECT_EQ(out.str(), c.stdout_terminal ? "line1\\nline2\\tT|15\n" : value + "|13\n");
    EXPECT_EQ(captured.str(), value + "|13\n");
  }
  // Text that looks like anything in particular stays what it is in both.
  ReachesTerminal term;
  BufferWriter captured;
  TeeWriter tee(term, captured);
  ASSERT_FALSE(tee.Write("\"" + command::Outside("a\nb") + "\",{0123456789abcdef01234567,n}\n"));
  EXPECT_EQ(captured.str(), "\"a\nb\",{0123456789abcdef01234567,n}\n");
  EXPECT_EQ(term.str(), "\"a\\nb\",{0123456789abcdef01234567,n}\n");
}

struct ColorCase {
  const char* name;
  bool noColor, humanFriendly;
  const char* noColorEnv;
  const char* term;
  bool stdoutTerminal;
  bool want;
};

TEST(ColorEnabled, Rules) {
  const ColorCase cases[] = {
      {"all conditions met", false, true, nullptr, "xterm", true, true},
      {"empty NO_COLOR does not count", false, true, "", "xterm", true, true},
      {"no TERM", false, true, nullptr, nullptr, true, true},
      {"needs --human-friendly", false, false, nullptr, "xterm", true, false},
      {"--no-color", true, true, nullptr, "xterm", true, false},
      {"NO_COLOR=1", false, true, "1", "xterm", true, false},
      {"TERM=dumb", false, true, nullptr, "dumb", true, false},
      {"TERM=dumber is not dumb", false, true, nullptr, "dumber", true, true},
      {"standard output not a terminal", false, true, nullptr, "xterm", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colorEnabledFor(c.noColor, c.humanFriendly, c.noColorEnv, c.term, c.stdoutTerminal),
              c.want)
        << c.name;
  }
}

TEST(WriteFailures, FullDiskIsAnError) {
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  FileWriter w(full, "/dev/full");
  const std::string list = "[{\"id\":1,\"name\":\"a\"}]";
  Error json = printOutput(w, list, true);
  ASSERT_TRUE(json);
  EXPECT_EQ(json.message(), "write /dev/full: No space left on device");
  EXPECT_TRUE(printOutput(w, list, false));  // /dev/full is a character device: a table
  EXPECT_TRUE(printCSV(w, list));
  EXPECT_TRUE(printCSV(w, "{}"));
  OutputOptions quiet;
  quiet.quiet = true;
  EXPECT_FALSE(printOutputWithFlags(w, list, quiet));  // nothing written, nothing failed
  fclose(full);
}

TEST(WriteFailures, ClosedPipeIsAnError) {
  auto old = std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  FILE* f = fdopen(fds[1], "w");
  ASSERT_NE(f, nullptr);
  FileWriter w(f, "/dev/stdout");
  Error err = printOutput(w, "{\"a\":1}", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write /dev/stdout: Broken pipe");
  fclose(f);
  std::signal(SIGPIPE, old);
}

using kelvrin::testing::Pty;

std::string objects(int n, bool wide) {
  std::string doc = "[";
  for (int i = 0; i < n; i++) {
    if (i > 0) doc += ",";
    doc += "{\"id\":" + std::to_string(i) + ",\"name\":\"n\"";
    if (wide) doc += ",\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,\"g\":7";
    doc += "}";
  }
  return doc + "]";
}

// What a terminal would show for the document: the same output written to
// a buffer that answers the terminal test as the null device does.
std::string expected(const std::string& doc) {
  TerminalBuffer out;
  BufferWriter err;
  EXPECT_FALSE(printOutput(out, doc, false, &err));
  return out.str();
}

TEST(Pty, TableCardsAndHintOnARealTerminal) {
  Pty pty;
  if (pty.file() == nullptr) GTEST_SKIP() << "no pseudo-terminal available";
  FileWriter w(pty.file(), "/dev/pts");
  ASSERT_TRUE(isTerminal(w));

  BufferWriter err;
  ASSERT_FALSE(printOutput(w, objects(2, false), false, &err));
  std::string want = "ID  NAME\n0   n\n1   n\n";
  EXPECT_EQ(pty.Read(want.size()), want);
  EXPECT_EQ(err.str(), "");

  ASSERT_FALSE(printOutput(w, objects(1, true), false, &err));
  want = "ID 0 \xE2\x80\x94 n\n  a:     1\n  b:     2\n  c:     3\n  d:     4\n"
         "  e:     5\n  f:     6\n  g:     7\n";
  EXPECT_EQ(pty.Read(want.size()), want);

  ASSERT_FALSE(printOutput(w, objects(24, false), false, &err));
  want = expected(objects(24, false));
  EXPECT_EQ(pty.Read(want.size()), want);
  EXPECT_EQ(err.str(), "");

  ASSERT_FALSE(printOutput(w, objects(25, false), false, &err));
  want = expected(objects(25, false));
  std::string table = pty.Read(want.size());
  EXPECT_EQ(table, want);
  EXPECT_EQ(table.rfind("ID  NAME\n", 0), 0u);
  EXPECT_NE(table.find("\n24  n\n"), std::string::npos);
  EXPECT_EQ(err.str(),
            "\nShowing 25 results. To narrow: add --limit, --json --select, or filter flags.\n");

  // --json on a terminal still prints JSON.
  ASSERT_FALSE(printOutput(w, "[{\"id\":1}]", true, &err));
  want = "[\n  {\n    \"id\": 1\n  }\n]\n";
  EXPECT_EQ(pty.Read(want.size()), want);
}

}  // namespace
}  // namespace kelvrin::output
