// The built kelvrin on a pseudo-terminal: a list answer shows as a table or
// as cards, and from 25 rows a hint follows on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::output {

namespace {

using testing::FakeResponse;
using testing::FakeService;
using testing::PlainText;
using testing::ProgramPath;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;
using testing::TerminalOptions;

// The fake service answers GET on this path for the "rewards level-info" command that args()
// builds.
const char kPath[] = "/v1/client/level-info";
// The exact hint that a 25-row list writes to standard error; its leading line feed sets it apart
// from the table before it.
const char kHint[] =
    "\nShowing 25 results. To narrow: add --limit, --json --select, or filter flags.\n";

// A JSON array of n objects with ids 0 to n-1 and names "n0", "n1" and so on; wide adds the seven
// keys a to g, nine fields in all, which the terminal shows as cards instead of a table.
std::string objects(int n, bool wide) {
  std::string doc = "[";
  for (int i = 0; i < n; i++) {
    if (i > 0) doc += ",";
    doc += "{\"id\":" + std::to_string(i) + ",\"name\":\"n" + std::to_string(i) + "\"";
    if (wide) doc += ",\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,\"g\":7";
    doc += "}";
  }
  return doc + "]";
}

class OutputE2E : public ::testing::Test {
 protected:
  // The base URL override aims the built program at the fake service's address; the token is a
  // fixed test value.
  RunOptions env() const {
    return RunOptions{.env = {{"KELVRIN_APP_TOKEN", "test-app-token-0001"},
                              {"KELVRIN_BASE_URL_OVERRIDE", svc_.base_url()}}};
  }
  // --no-cache is passed on every run, since the same path is scripted with a different body from
  // one run to the next.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"rewards", "level-info", "--user-id", "U", "--no-cache"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Standard output on the terminal, standard error through a pipe.
  RunResult onTerminal(const std::string& body, std::vector<std::string> extra = {}) {
    // Scripted before the program starts, so its single GET gets this body.
    svc_.Script("GET", kPath, FakeResponse::Json(200, body));
    TerminalOptions term;
    // The hint then lands in r.err, never in r.screen, and the two can be checked apart.
    term.stderr_on_terminal = false;
    // 200 columns keep every row here from wrapping, so screen text can be matched line by line.
    term.cols = 200;
    auto p = sb_.StartOnTerminal(ProgramPath("kelvrin"), args(extra), env(), term);
    return p.Wait();
  }

  FakeService svc_;
  // Gives each run a root folder, under which the --deliver tests write their files.
  Sandbox sb_;
};

TEST_F(OutputE2E, TableCardsAndHintOnATerminal) {
  // Columns are as wide as their widest cell plus two spaces: "ID" is two wide, so "0" is followed
  // by three spaces before "n0".
  RunResult r = onTerminal(objects(2, false));
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(PlainText(r.screen).find("ID  NAME\n0   n0\n1   n1\n"), std::string::npos) << r.screen;

  // With nine fields, each object becomes a card headed by its id and name, its other fields
  // indented two spaces; a blank line separates the two cards.
  r = onTerminal(objects(2, true));
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(PlainText(r.screen).find("ID 0 \xE2\x80\x94 n0\n  a:     1\n"), std::string::npos)
      << r.screen;
  EXPECT_NE(PlainText(r.screen).find("\n\nID 1 \xE2\x80\x94 n1\n"), std::string::npos) << r.screen;

  // 24 rows stay below the hint: the last row, id 23, shows, and standard error says nothing.
  r = onTerminal(objects(24, false));
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(PlainText(r.screen).find("\n23  n23\n"), std::string::npos) << r.screen;
  EXPECT_EQ(r.err.find("Showing"), std::string::npos) << r.err;

  // At 25 rows the hint goes to standard error only, never onto the screen.
  r = onTerminal(objects(25, false));
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(PlainText(r.screen).find("\n24  n24\n"), std::string::npos) << r.screen;
  EXPECT_EQ(PlainText(r.screen).find("Showing"), std::string::npos) << r.screen;
  EXPECT_NE(r.err.find(kHint), std::string::npos) << r.err;
}

TEST_F(OutputE2E, DeliverTeeIsNoTerminal) {
  std::string file = sb_.root() + "/delivered.json";
  // --deliver wraps standard output in a tee, which is never a terminal, so even on a
  // pseudo-terminal the output is indented JSON instead of the table.
  RunResult r = onTerminal(objects(2, false), {"--deliver", "file:" + file});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(PlainText(r.screen).find("ID  NAME"), std::string::npos) << r.screen;
  EXPECT_NE(PlainText(r.screen).find("\"name\": \"n1\""), std::string::npos) << r.screen;
}

// The delivered copy holds the exact bytes whether standard output is a
// terminal or a pipe; only the terminal shows the value's escapes.
TEST_F(OutputE2E, DeliveredBytesDoNotDependOnTheTerminal) {
  const std::string description = "line1\nline2\tT";
  // Saves a profile whose description holds a line feed and a tab; each "profile use" below prints
  // it, and needs no service.
  auto saved = sb_.Run(ProgramPath("kelvrin"), {"profile", "save", "p", "--timeout", "2m", "--description", description});
  ASSERT_EQ(saved.exit_code, 0) << saved.Describe();
  // What a pipe receives: the raw description bytes, with the 2m timeout printed back as 2m0s.
  const std::string exact = "profile \"p\":\n  description: " + description + "\n  --timeout 2m0s\n";
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "standard output on a terminal" : "standard output a pipe");
    const std::string file = sb_.root() + (terminal ? "/on-terminal.txt" : "/on-pipe.txt");
    const std::vector<std::string> args = {"profile", "use", "p", "--deliver", "file:" + file};
    RunResult r;
    if (terminal) {
      TerminalOptions term;
      term.stderr_on_terminal = false;
      r = sb_.StartOnTerminal(ProgramPath("kelvrin"), args, {}, term).Wait();
      // On the terminal, the line feed and the tab appear as the two-character escapes, keeping
      // the description on one screen line.
      EXPECT_NE(PlainText(r.screen).find("  description: line1\\nline2\\tT\n"), std::string::npos) << r.screen;
    } else {
      r = sb_.Run(ProgramPath("kelvrin"), args);
      EXPECT_EQ(r.out, exact);
    }
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    // In both cases the delivered file holds exactly what a pipe gets.
    EXPECT_EQ(testing::ReadFile(file), exact);
  }
}

// Every output form with --deliver: the delivered copy is byte for byte
// what the same command writes to a pipe, whether standard output is a pipe
// or a terminal, while the terminal shows the outside values escaped on
// their lines. The values hold tabs, line feeds, commas, quotes, a
// right-to-left override and an escape character.
TEST_F(OutputE2E, DeliveredCopyIsWhatAPipeGetsInEveryForm) {
  // A JSON-escaped value that decodes to a tab, a line feed followed by FORGED, a comma, quotes, a
  // right-to-left override and ESC[2J.
  const std::string hostile = R"(a\tb\nFORGED,\"q\"\u202e\u001b[2J)";
  // The value is both a name and a key, beside a plain second row, so tables and CSV meet it in a
  // cell and in a heading.
  const std::string rows = "[{\"id\":1,\"name\":\"" + hostile + "\",\"" + hostile + "\":\"k\"},{\"id\":2,\"name\":\"n\"}]";
  std::string wide = "[{\"id\":1,\"name\":\"" + hostile + "\"";
  // Ten fields, the eight from a to h each carrying the value, which lays the object out as a
  // card.
  for (char c = 'a'; c <= 'h'; c++) wide += std::string(",\"") + c + "\":\"" + hostile + "\"";
  wide += "}]";
  struct Form {
    const char* name;
    std::string body;
    std::vector<std::string> flags;
  } forms[] = {
      {"default", rows, {}},
      {"--json", rows, {"--json"}},
      {"--select", rows, {"--select", "name"}},
      {"--compact", rows, {"--compact"}},
      {"--csv", rows, {"--csv"}},
      {"cards", wide, {}},
      {"--csv of cards", wide, {"--csv"}},
      {"--plain", rows, {"--plain"}},
      {"--human-friendly", rows, {"--human-friendly"}},
      {"--agent", rows, {"--agent"}},
      {"--quiet", rows, {"--quiet"}},
      {"an object", "{\"name\":\"" + hostile + "\"}", {}},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    svc_.Script("GET", kPath, FakeResponse::Json(200, f.body));
    const std::string piped = sb_.root() + "/piped.out", shown = sb_.root() + "/shown.out";
    std::vector<std::string> extra = f.flags;
    // --deliver goes last, so extra.back() can be swapped for the second file below.
    extra.insert(extra.end(), {"--deliver", "file:" + piped});
    RunResult pipe = sb_.Run(ProgramPath("kelvrin"), args(extra), env());
    ASSERT_EQ(pipe.exit_code, 0) << pipe.Describe();
    // The piped run's delivered copy must equal its own standard output byte for byte.
    EXPECT_EQ(testing::ReadFile(piped), pipe.out);

    extra.back() = "file:" + shown;
    RunResult term = onTerminal(f.body, extra);
    ASSERT_EQ(term.exit_code, 0) << term.Describe();
    // The terminal run's copy is compared with the piped run's standard output, not with what the
    // screen shows.
    EXPECT_EQ(testing::ReadFile(shown), pipe.out);
    // No screen line starts with FORGED, so the value's line feed was shown escaped and never
    // emitted.
    EXPECT_EQ(PlainText(term.screen).find("\nFORGED"), std::string::npos) << term.screen;
    // These two are checked on the raw screen, before PlainText.
    EXPECT_EQ(term.screen.find("\xE2\x80\xAE"), std::string::npos) << term.screen;
    EXPECT_EQ(term.screen.find("\x1b[2J"), std::string::npos) << term.screen;
  }

  // A table of the program's own (profile list): laid out for each writer.
  const std::string description = "line1\nline2\tT,\"q\"\xE2\x80\xAE\x1b[2J";
  auto saved = sb_.Run(ProgramPath("kelvrin"), {"profile", "save", "p", "--timeout", "2m", "--description", description});
  ASSERT_EQ(saved.exit_code, 0) << saved.Describe();
  // A second profile named "second" makes six the widest name that "profile list" shows.
  saved = sb_.Run(ProgramPath("kelvrin"), {"profile", "save", "second", "--timeout", "2m"});
  ASSERT_EQ(saved.exit_code, 0) << saved.Describe();
  for (const std::vector<std::string>& cmd : {std::vector<std::string>{"profile", "list"},
                                              std::vector<std::string>{"profile", "use", "p"}}) {
    SCOPED_TRACE(cmd[1]);
    const std::string piped = sb_.root() + "/piped.txt", shown = sb_.root() + "/shown.txt";
    std::vector<std::string> a = cmd;
    a.insert(a.end(), {"--deliver", "file:" + piped});
    RunResult pipe = sb_.Run(ProgramPath("kelvrin"), a);
    ASSERT_EQ(pipe.exit_code, 0) << pipe.Describe();
    EXPECT_EQ(testing::ReadFile(piped), pipe.out);
    a.back() = "file:" + shown;
    TerminalOptions t;
    t.stderr_on_terminal = false;
    t.cols = 200;
    RunResult term = sb_.StartOnTerminal(ProgramPath("kelvrin"), a, {}, t).Wait();
    ASSERT_EQ(term.exit_code, 0) << term.Describe();
    EXPECT_EQ(testing::ReadFile(shown), pipe.out);
    // On the screen the description shows its line feed, tab, override and escape as escapes, all
    // on one line.
    EXPECT_NE(PlainText(term.screen).find("line1\\nline2\\tT,\"q\"\\u202e\\x1b[2J\n"), std::string::npos)
        << term.screen;
    if (cmd[1] == "list") {
      // NAME is as wide as the names shown ("second"), on the screen and in the copy.
      EXPECT_NE(PlainText(term.screen).find("NAME    FIELDS"), std::string::npos) << term.screen;
      // The NAME column is "second"'s six characters plus two, so "NAME" is followed by four
      // spaces, on the screen and at the very start of the piped output.
      EXPECT_EQ(pipe.out.rfind("NAME    FIELDS", 0), 0u) << pipe.out;
    }
  }
}

// Widths on a terminal are those of what it shows: the bold of a heading
// takes no column, and a card's labels line up on their escaped form.
TEST_F(OutputE2E, WidthsAreThoseShown) {
  // --human-friendly turns colour on, wrapping headings in ESC[1m and ESC[0m; alignment still
  // counts only what is shown, so "22" fits the two-column ID.
  RunResult r = onTerminal("[{\"id\":1,\"name\":\"n\"},{\"id\":22,\"name\":\"m\"}]", {"--human-friendly"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.screen.find("\x1b[1mID\x1b[0m"), std::string::npos) << r.screen;
  EXPECT_NE(PlainText(r.screen).find("ID  NAME\n1   n\n22  m\n"), std::string::npos) << r.screen;

  const std::string rtl3 = "\\u202e\\u202e\\u202e";  // three U+202E, as JSON writes them
  std::string card = "[{\"id\":1,\"name\":\"n\",\"" + rtl3 + "\":\"v\"";
  for (char c = 'a'; c <= 'g'; c++) card += std::string(",\"") + c + "\":\"w\"";
  card += "}]";
  r = onTerminal(card);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const std::string screen = PlainText(r.screen);
  const std::string label = "  " + rtl3 + ":  v\n";  // 18 columns shown, the widest label
  EXPECT_NE(screen.find(label), std::string::npos) << screen;
  // "a" is one column against the widest 18, so 17 spaces follow its colon before the two-space
  // gap.
  EXPECT_NE(screen.find("  a:" + std::string(17, ' ') + "  w\n"), std::string::npos) << screen;
}

// 12345678901234567890 is above the signed 64-bit maximum of 9223372036854775807 and has more
// digits than a double holds exactly; each form must print every digit as sent.
TEST_F(OutputE2E, TwentyDigitsKeptUnderJSONAndSelect) {
  svc_.Script("GET", kPath,
              FakeResponse::Json(200, "[{\"id\":12345678901234567890,\"name\":\"n\"}]"));
  for (auto extra : {std::vector<std::string>{"--json"}, std::vector<std::string>{"--select", "id"}}) {
    // Run gives standard output a pipe, so no table or terminal layout is involved.
    RunResult r = sb_.Run(ProgramPath("kelvrin"), args(extra), env());
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_NE(r.out.find("12345678901234567890"), std::string::npos) << extra[0] << "\n" << r.out;
  }
}

}  // namespace
}  // namespace kelvrin::output
