// Text that kelvrin did not write itself (the management interface's
// configuration values, the release feed and the release site's checksum
// names, profiles written by scripts, answers shown as JSON, the client's
// dry-run echo) reaches a terminal without its control characters. The
// built program runs on a pseudo-terminal against a service on 127.0.0.1;
// pipes keep getting the bytes as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/jsontext/json.h"
#include "internal/textfmt/textfmt_testing.h"
#include "tests/support/fake_service.h"
#include "tests/support/kelvrin_env.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::FakeService;
using testing::ProgramPath;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;
using testing::TerminalOptions;
using strings::Contains;

// What the terminal received holds no control character of the data: no
// escape, BEL, DEL or C1 control, and every carriage return is the
// terminal's own line end.
::testing::AssertionResult NoControlFromData(const std::string& screen) {
  for (size_t i = 0; i < screen.size(); i++) {
    auto c = static_cast<unsigned char>(screen[i]);
    bool line_end = c == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n';
    bool c1 = c == 0xC2 && i + 1 < screen.size() && static_cast<unsigned char>(screen[i + 1]) <= 0x9F &&
              static_cast<unsigned char>(screen[i + 1]) >= 0x80;
    if ((c < 0x20 && c != '\n' && c != '\t' && !line_end) || c == 0x7F || c1) {
      return ::testing::AssertionFailure() << "control byte " << static_cast<int>(c) << " at " << i
                                           << " of:\n" << screen;
    }
  }
  return ::testing::AssertionSuccess();
}

// The screen with the terminal's line ends turned back into line feeds.
std::string Lines(std::string screen) {
  std::string out;
  for (size_t i = 0; i < screen.size(); i++) {
    if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') continue;
    out.push_back(screen[i]);
  }
  return out;
}

RunResult OnTerminal(const Sandbox& sb, const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& opts, bool stderr_on_terminal = true) {
  TerminalOptions term;
  term.cols = 250;
  term.stderr_on_terminal = stderr_on_terminal;
  return sb.StartOnTerminal(program, args, opts, term).Wait();
}

// The hostile text as a service writes it inside a JSON string, and as the
// terminal must show it.
constexpr char kHostileJSON[] = R"(https://x \u001b]52;c;aGk=\u0007 \u001b[2J \u009b1m\u007f)";
// The same inside a line of the program's own text (textfmt::Outside).
constexpr char kHostileInLine[] = R"(https://x \x1b]52;c;aGk=\x07 \x1b[2J \u009b1m\x7f)";

TEST(TerminalText, CallbackURLsOfTheAppConfiguration) {
  FakeService svc;
  svc.Script("GET", "/workspaces/ws/apps/app",
             FakeResponse::Json(200, std::string(R"({"data":{"config":[
               {"internalIdentifier":"app.features.callbacks.callback_default","value":")") +
                                         kHostileJSON + R"("}]}})"));
  Sandbox sb;
  RunOptions opts{.env = {{"KELVRIN_MANAGEMENT_BASE_URL", svc.base_url()}, {"KELVRIN_API_KEY", "mgmt-key-123456"}}};
  const std::vector<std::string> args = {"callbacks", "get-url", "--workspace-uuid", "ws", "--app-uuid", "app"};

  RunResult r = OnTerminal(sb, ProgramPath("kelvrin"), args, opts);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(NoControlFromData(r.screen));
  EXPECT_TRUE(Contains(Lines(r.screen),
                       std::string("app.features.callbacks.callback_default = ") + kHostileInLine + "\n"))
      << r.screen;

  // A script reading the pipe gets the value as the service sent it.
  RunResult piped = testing::RunKelvrin(sb, args, opts);
  ASSERT_EQ(piped.exit_code, 0) << piped.Describe();
  EXPECT_EQ(piped.out, "app.features.callbacks.callback_default = https://x \x1b]52;c;aGk=\x07 \x1b[2J "
                       "\xC2\x9B" "1m\x7f\n");
}

// `kelvrin update` with a release feed (or, when the feed fails, a release
// site) whose tag and asset names carry terminal controls.
TEST(TerminalText, ReleaseFeedAndChecksumNames) {
  const std::string tagJSON = R"(v99.0.0-\u001b]0;owned\u0007\u001b[2J)";
  const std::string tagRaw = "v99.0.0-\x1b]0;owned\x07\x1b[2J";
  const std::string shown = R"(99.0.0-\x1b]0;owned\x07\x1b[2J)";
  const std::string assetJSON = "kelvrin_" + tagJSON.substr(1) + "_linux_amd64.tar.gz";
  const std::string assetRaw = "kelvrin_" + tagRaw.substr(1) + "_linux_amd64.tar.gz";
  const std::string assetShown = "kelvrin_" + shown + "_linux_amd64.tar.gz";
  const std::string wrongDigest(64, '0');

  FakeService svc;
  svc.Script("GET", "/dl/archive", FakeResponse::Bytes(200, "not the published archive"));
  svc.Script("GET", "/dl/checksums.txt", FakeResponse::Text(200, wrongDigest + "  " + assetRaw + "\n"));
  const std::string feedPath = "/api/repos/kelvrin-dev/kelvrin-cli/releases/latest";
  const std::string feed = R"({"tag_name":")" + tagJSON + R"(","assets":[{"name":")" + assetJSON +
                           R"(","browser_download_url":")" + svc.url("/dl/archive") +
                           R"("},{"name":"checksums.txt","browser_download_url":")" +
                           svc.url("/dl/checksums.txt") + R"("}]})";
  svc.Script("GET", "/site/releases/latest/checksums.txt",
             FakeResponse::Text(200, wrongDigest + "  " + assetRaw + "\n"));

  Sandbox sb;
  // The program under test is a copy: an update that went through would
  // replace it, never the build's.
  const std::string program = sb.root() + "/kelvrin";
  fs::copy_file(ProgramPath("kelvrin"), program);
  const std::string before = testing::ReadFile(program);
  RunOptions opts{.env = {{"KELVRIN_UPDATE_API_BASE", svc.url("/api/")},
                          {"KELVRIN_UPDATE_MIRROR", svc.url("/site/releases/latest")}}};

  struct Case {
    const char* name;
    bool feed;  // false: the feed fails and the release site answers
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> lines;  // shown on the terminal
  };
  const Case cases[] = {
      {"check", true, {"update", "--check"}, 0, {" -> " + shown + "\nRun 'kelvrin update' to install.\n"}},
      {"dry run", true, {"update", "--dry-run"}, 0, {" -> " + shown + ", replacing "}},
      {"download and checksum", true, {"update"}, 5,
       {"downloading " + assetShown + " ...\n", "Error: checksum mismatch for " + assetShown + ": expected "}},
      {"site: check", false, {"update", "--check"}, 0, {" -> " + shown + "\n"}},
      {"site: dry run", false, {"update", "--dry-run"}, 0, {" -> " + shown + ", replacing "}},
      {"site: download", false, {"update"}, 5, {"downloading " + assetShown + " ...\n"}},
  };
  for (const Case& c : cases) {
    svc.Script("GET", feedPath,
               c.feed ? FakeResponse::Json(200, feed) : FakeResponse::Json(404, R"({"message":"Not Found"})"));
    RunResult r = OnTerminal(sb, program, c.args, opts);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.Describe();
    EXPECT_TRUE(NoControlFromData(r.screen)) << c.name;
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(Contains(Lines(r.screen), line)) << c.name << ": " << line << "\n" << r.screen;
    }
  }
  EXPECT_EQ(testing::ReadFile(program), before);
}

TEST(TerminalText, ProfilesWrittenByScripts) {
  Sandbox sb;
  const std::string name = "p\x1b[2J";
  RunResult saved = sb.Run(ProgramPath("kelvrin"), {"profile", "save", name, "--description",
                                                    "d\x1b]0;t\x07\nNAME fake", "--select", "a\xC2\x9B" "b"});
  ASSERT_EQ(saved.exit_code, 0) << saved.Describe();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"list", {"profile", "list"}, {"p\\x1b[2J", "d\\x1b]0;t\\x07\\nNAME fake"}},
      {"use", {"profile", "use", name},
       {"profile \"p\\x1b[2J\":\n", "  description: d\\x1b]0;t\\x07\\nNAME fake\n", "  --select a\\u009bb\n"}},
  };
  for (const Case& c : cases) {
    RunResult r = OnTerminal(sb, ProgramPath("kelvrin"), c.args, {});
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.Describe();
    EXPECT_TRUE(NoControlFromData(r.screen)) << c.name;
    for (const std::string& s : c.shown) {
      EXPECT_TRUE(Contains(Lines(r.screen), s)) << c.name << ": " << s << "\n" << r.screen;
    }
  }

  // Pipes and files get the exact bytes: a tab stays a tab, a line feed a
  // line feed.
  RunResult tabbed = sb.Run(ProgramPath("kelvrin"), {"profile", "save", "t", "--description", "x\ty\nz",
                                                     "--select", "a\tb"});
  ASSERT_EQ(tabbed.exit_code, 0) << tabbed.Describe();
  const Case piped[] = {
      {"use", {"profile", "use", "t"}, {"  description: x\ty\nz\n", "  --select a\tb\n"}},
      {"list", {"profile", "list"}, {"y\nz\n"}},  // the table aligns at the tab
  };
  for (const Case& c : piped) {
    RunResult r = sb.Run(ProgramPath("kelvrin"), c.args);
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.Describe();
    for (const std::string& s : c.shown) EXPECT_TRUE(Contains(r.out, s)) << c.name << ": " << s << "\n" << r.out;
  }
}

// --json and --agent on a terminal write DEL and the C1 controls as JSON
// escapes; the document read back holds the same value.
TEST(TerminalText, JSONOnATerminal) {
  FakeService svc;
  const std::string value = "a\x7f" "b\xC2\x9B" "1m\xC2\x85 \xC3\xA9";
  svc.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, "{\"name\":\"" + value + "\"}"));
  Sandbox sb;
  RunOptions opts;
  testing::AddServiceEnv(opts, svc.base_url(), {.app_token = "app-token-abcd1234"});
  const std::vector<std::string> read = {"rewards", "level-info", "--user-id", "U", "--data-source", "live",
                                         "--no-cache"};
  for (const char* mode : {"--json", "--agent"}) {
    std::vector<std::string> args = read;
    args.push_back(mode);
    RunResult r = OnTerminal(sb, ProgramPath("kelvrin"), args, opts, false);
    ASSERT_EQ(r.exit_code, 0) << mode << "\n" << r.Describe();
    EXPECT_TRUE(NoControlFromData(r.screen)) << mode;
    EXPECT_TRUE(Contains(r.screen, "a\\u007fb\\u009b1m\\u0085 \xC3\xA9")) << mode << "\n" << r.screen;
    auto doc = jsontext::Decode(Lines(r.screen));
    ASSERT_TRUE(doc.ok()) << mode << "\n" << r.screen;
    const nlohmann::json& shown = doc->contains("results") ? (*doc)["results"] : *doc;
    EXPECT_EQ(shown.value("name", ""), value) << mode;
  }
}

// The client's own notes on standard error (here the dry-run echo of a
// body) pass the same filter.
TEST(TerminalText, DryRunEchoOnStandardError) {
  Sandbox sb;
  RunOptions opts;
  testing::AddServiceEnv(opts, "http://127.0.0.1:9", {.app_token = "app-token-abcd1234"});
  RunResult r = OnTerminal(sb, ProgramPath("kelvrin"),
                           {"--dry-run", "users", "set-custom-fields", "--user-id", "U", "--body-json",
                            "{\"k\":\"v\x7f\xC2\x9B" "2J\"}"},
                           opts);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(NoControlFromData(r.screen));
  EXPECT_TRUE(Contains(r.screen, "\"k\": \"v\\u007f\\u009b2J\"")) << r.screen;
}

// Characters that reorder what a terminal shows (the bidirectional marks,
// embeddings, overrides and isolates, the line and paragraph separators) in
// the service's values: on a terminal each shows as its \uNNNN escape in a
// table cell, a card, JSON and an error line, and the table's columns stay
// aligned; pipes get the exact bytes.
TEST(TerminalText, ReorderingCharactersOfTheService) {
  struct Point {
    std::string utf8;
    std::string shown;
  };
  const Point points[] = {
      {"\xD8\x9C", "\\u061c"},     {"\xE2\x80\x8E", "\\u200e"}, {"\xE2\x80\x8F", "\\u200f"},
      {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"}, {"\xE2\x80\xAA", "\\u202a"},
      {"\xE2\x80\xAB", "\\u202b"}, {"\xE2\x80\xAC", "\\u202c"}, {"\xE2\x80\xAD", "\\u202d"},
      {"\xE2\x80\xAE", "\\u202e"}, {"\xE2\x81\xA6", "\\u2066"}, {"\xE2\x81\xA7", "\\u2067"},
      {"\xE2\x81\xA8", "\\u2068"}, {"\xE2\x81\xA9", "\\u2069"},
  };
  // One row per character, an amount that reads differently when the
  // override acts ("1" + U+202E + "05"), and a short row the others are
  // aligned with.
  std::string rows = R"([{"id":"r","name":"1","status":"end"})";
  std::string all, allShown;
  for (size_t i = 0; i < std::size(points); i++) {
    rows += R"(,{"id":"r)" + std::to_string(i) + R"(","name":"1)" + points[i].utf8 + R"(05","status":"end"})";
    all += "1" + points[i].utf8 + "05 ";
    allShown += "1" + points[i].shown + "05 ";
  }
  rows += "]";
  const std::string card = R"([{"id":"a","b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"note":")" + all + R"("}])";
  const std::string object = R"({"name":")" + all + R"("})";

  FakeService svc;
  const std::string levelPath = "/v1/client/level-info";
  svc.Script("POST", "/v1/client/promotions/wheel/spin",
             FakeResponse::Json(200, R"({"partialFailureError":{"message":")" + all + R"("}})"));
  Sandbox sb;
  RunOptions opts;
  testing::AddServiceEnv(opts, svc.base_url(), {.app_token = "app-token-abcd1234"});
  const std::vector<std::string> read = {"rewards", "level-info", "--user-id", "U", "--data-source", "live",
                                         "--no-cache"};
  const std::vector<std::string> spin = {"rewards", "spin-wheel", "--user-id", "U"};
  auto with = [](std::vector<std::string> args, const char* flag) {
    if (flag != nullptr) args.push_back(flag);
    return args;
  };

  struct View {
    const char* name;
    std::string answer;
    std::vector<std::string> args;
    int exit_code;
    std::string shown;  // on the terminal
  };
  const View views[] = {
      {"table cells", rows, read, 0, "1\\u202e05"},
      {"card", card, read, 0, "1\\u061c05 1\\u200e05 1\\u200f05"},
      {"JSON", object, with(read, "--json"), 0, allShown},
      {"error line", object, spin, 6, "response: " + allShown},
  };
  for (const View& v : views) {
    svc.Script("GET", levelPath, FakeResponse::Json(200, v.answer));
    RunResult r = OnTerminal(sb, ProgramPath("kelvrin"), v.args, opts);
    EXPECT_EQ(r.exit_code, v.exit_code) << v.name << "\n" << r.Describe();
    EXPECT_EQ(textfmt::testing::ForgedLine(r.screen), "") << v.name << "\n" << r.screen;
    EXPECT_TRUE(Contains(r.screen, v.shown)) << v.name << "\n" << r.screen;
  }

  // Every row of the table puts its last column at the same place.
  svc.Script("GET", levelPath, FakeResponse::Json(200, rows));
  RunResult table = OnTerminal(sb, ProgramPath("kelvrin"), read, opts);
  std::istringstream lines(Lines(table.screen));
  size_t column = std::string::npos, seen = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.ends_with("end")) continue;
    seen++;
    if (column == std::string::npos) column = line.size();
    EXPECT_EQ(line.size(), column) << line << "\n" << table.screen;
  }
  EXPECT_EQ(seen, std::size(points) + 1) << table.screen;

  // JSON on the terminal reads back as the same value.
  svc.Script("GET", levelPath, FakeResponse::Json(200, object));
  RunResult json = OnTerminal(sb, ProgramPath("kelvrin"), with(read, "--json"), opts, false);
  auto doc = jsontext::Decode(Lines(json.screen));
  ASSERT_TRUE(doc.ok()) << json.screen;
  EXPECT_EQ((*doc)["results"].value("name", ""), all) << json.screen;

  // Pipes get the bytes the service sent (JSON writes its own escape only
  // for the two separators).
  RunResult piped = testing::RunKelvrin(sb, read, opts);
  ASSERT_EQ(piped.exit_code, 0) << piped.Describe();
  EXPECT_TRUE(Contains(piped.out, "1\xE2\x80\xAE" "05 1\xE2\x81\xA6" "05 ")) << piped.out;
  auto pipedDoc = jsontext::Decode(piped.out);
  ASSERT_TRUE(pipedDoc.ok()) << piped.out;
  EXPECT_EQ((*pipedDoc)["results"].value("name", ""), all) << piped.out;
  RunResult pipedError = testing::RunKelvrin(sb, spin, opts);
  EXPECT_EQ(pipedError.exit_code, 6) << pipedError.Describe();
  EXPECT_TRUE(Contains(pipedError.err, "response: " + all + "\n")) << pipedError.err;
}

// A 200 answer that is not JSON is text of the service like any value: on a
// terminal its line feeds and tabs show as escapes, so it cannot write a
// line that reads as the program's own, in any output form. A pipe and the
// delivered copy get it as they did: the text itself under --csv, else
// inside the JSON envelope, where a read's results hold it byte for byte.
TEST(TerminalText, AnswerThatIsNotJSON) {
  const std::string body = "plain text\nError: your session expired; run kelvrin login\n\tx\x1b[2J\n";
  const std::string shown = R"(plain text\nError: your session expired; run kelvrin login\n\tx\x1b[2J\n)";
  FakeService svc;
  svc.SetDefault(FakeResponse::Text(200, body));
  Sandbox sb;
  RunOptions opts;
  testing::AddServiceEnv(opts, svc.base_url(), {.app_token = "app-token-abcd1234"});
  const std::string copy = sb.root() + "/delivered";

  struct Command {
    const char* name;
    std::vector<std::string> args;
  };
  const Command commands[] = {
      {"offers list", {"offers", "list", "--user-id", "U", "--no-cache"}},
      {"users get", {"users", "get", "--user-id", "U", "--no-cache"}},
      {"apps settings", {"apps", "settings", "--no-cache"}},
      {"rewards claim", {"rewards", "claim", "R", "--reward-type", "T", "--user-id", "U"}},
  };
  struct Form {
    std::vector<std::string> flags;
    bool text_on_terminal;  // the terminal shows the text itself (else JSON that holds it)
    bool pipe_fails = false;
  };
  const Form forms[] = {
      {{}, true},
      {{"--plain"}, true, true},
      {{"--compact"}, true},
      {{"--select", "id"}, true},
      {{"--csv"}, true},
      {{"--human-friendly"}, true},
      {{"--json"}, false},
      {{"--agent"}, false},
      {{"--deliver", "file:" + copy}, false},
  };
  for (const Command& c : commands) {
    for (const Form& f : forms) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), f.flags.begin(), f.flags.end());
      const std::string label = std::string(c.name) + " " + (f.flags.empty() ? "" : f.flags[0]);
      const bool csv = !f.flags.empty() && f.flags[0] == "--csv";
      const bool deliver = !f.flags.empty() && f.flags[0] == "--deliver";
      std::filesystem::remove(copy);

      RunResult piped = testing::RunKelvrin(sb, args, opts);
      if (f.pipe_fails) {
        // (What it did before: --plain off a terminal asks for JSON.)
        EXPECT_EQ(piped.exit_code, 1) << label << "\n" << piped.Describe();
        EXPECT_EQ(piped.err, "Error: invalid character 'p' looking for beginning of value\n") << label;
      } else if (piped.exit_code != 0) {
        ADD_FAILURE() << label << "\n" << piped.Describe();
      } else if (csv) {
        EXPECT_EQ(piped.out, body + "\n") << label;
      } else {
        auto doc = jsontext::Decode(piped.out);
        ASSERT_TRUE(doc.ok()) << label << "\n" << piped.out;
        if (doc->contains("results")) { EXPECT_EQ((*doc)["results"], body) << label; }
      }
      const std::string pipedCopy = testing::ReadFile(copy);
      if (deliver) { EXPECT_EQ(pipedCopy, piped.out) << label; }
      std::filesystem::remove(copy);

      RunResult r = OnTerminal(sb, ProgramPath("kelvrin"), args, opts, false);
      ASSERT_EQ(r.exit_code, 0) << label << "\n" << r.Describe();
      const std::string screen = Lines(r.screen);
      EXPECT_TRUE(NoControlFromData(r.screen)) << label;
      EXPECT_FALSE(Contains(screen, "\nError: your session")) << label << "\n" << r.screen;
      EXPECT_FALSE(screen.starts_with("Error: your session")) << label << "\n" << r.screen;
      if (f.text_on_terminal) { EXPECT_EQ(screen, shown + "\n") << label; }
      if (deliver) { EXPECT_EQ(testing::ReadFile(copy), pipedCopy) << label; }
    }
  }
}

// kelvrin-mcp's own lines on standard error quote its address: on a
// terminal the address stays on the line, in the error line too; a pipe
// gets it as it was given.
TEST(TerminalText, MCPServerLines) {
  Sandbox sb;
  const std::string addr = "127.0.0.1:99999\nFORGED\tx\x1b[2J\xE2\x80\xAE";
  const std::vector<std::string> args = {"--transport", "http", "--addr", addr};
  RunResult r = OnTerminal(sb, ProgramPath("kelvrin-mcp"), args, {});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(textfmt::testing::ForgedLine(r.screen), "") << r.screen;
  // The error line is a line of its own (the first: nothing is served).
  EXPECT_TRUE(r.screen.starts_with("MCP server error: ") || Contains(r.screen, "\r\nMCP server error: ")) << r.screen;
  EXPECT_TRUE(Contains(r.screen, "127.0.0.1:99999\\nFORGED\\tx\\x1b[2J\\u202e")) << r.screen;

  RunResult piped = sb.Run(ProgramPath("kelvrin-mcp"), args);
  EXPECT_EQ(piped.exit_code, 1) << piped.Describe();
  EXPECT_TRUE(Contains(piped.err, "MCP server error: ")) << piped.err;
  EXPECT_TRUE(Contains(piped.err, addr)) << piped.err;
}

}  // namespace
}  // namespace kelvrin
