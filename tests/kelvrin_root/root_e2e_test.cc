// The program's entry and root command, run as a user would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>

#include "tests/support/fake_service.h"
#include "tests/support/kelvrin_env.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::FakeService;
using testing::ProgramPath;
using testing::RunResult;
using testing::Sandbox;

struct Case {
  std::vector<std::string> args;
  int exit_code;
  std::string out;   // exact, unless out_prefix
  std::string err;   // exact
  bool out_prefix = false;
};

// Each case runs one command line in a single Sandbox shared by all cases. The table shows usage
// mistakes (unknown flags or commands, a flag missing its argument or given an unparsable one)
// exiting 2, and failures while running exiting 1. Persistent flags (--data-source, --timeout,
// --deliver, --profile) are checked through uninstall. The hidden __kelvrin_ commands exit 0 with
// no output.
TEST(KelvrinRoot, CommandLines) {
  // The second line of uninstall's text when it runs without --confirm.
  const std::string usage_line_hint = "Run `kelvrin uninstall --confirm` to continue.\n";
  Case cases[] = {
      {{}, 0, "Kelvrin CLI \u2014 Build and verify Kelvrin publisher integrations from one agent-ready CLI.\n\n", "",
       true},
      {{"--version"}, 0, "kelvrin 2.0.1\n", ""},
      {{"version", "--jsn"}, 2, "", "Error: unknown flag: --jsn\nhint: did you mean --json?\n"},
      {{"--jsn", "version"}, 2, "", "Error: unknown flag: --jsn\nhint: did you mean --json?\n"},
      {{"version", "--x"}, 2, "", "Error: unknown flag: --x\n"},
      {{"nope"}, 2, "", "Error: unknown command \"nope\" for \"kelvrin\"\nRun 'kelvrin --help' for usage.\n"},
      {{"uninstall", "x"}, 2, "", "Error: unknown command \"x\" for \"kelvrin uninstall\"\n"},
      {{"uninstall"}, 0,
       "This removes the kelvrin command, its credentials, configuration, and local data.\n" + usage_line_hint, ""},
      {{"uninstall", "--confirm"}, 1, "", "Error: this executable is not an kelvrin-managed installation\n"},
      {{"--data-source", "LIVE", "uninstall"}, 1, "",
       "Error: invalid --data-source value \"LIVE\": must be auto, live, or local\n"},
      {{"uninstall", "--timeout"}, 2, "", "Error: flag needs an argument: --timeout\n"},
      {{"uninstall", "--timeout", "soon"}, 2, "",
       "Error: invalid argument \"soon\" for \"--timeout\" flag: time: invalid duration \"soon\"\n"},
      {{"uninstall", "--deliver", "file:"}, 1, "", "Error: --deliver file:<path> requires a path\n"},
      {{"uninstall", "--profile", "p"}, 1, "",
       "Error: profile \"p\" not found (no profiles saved yet; run 'kelvrin profile save <name> --<flag> "
       "<value>')\n"},
      {{"__kelvrin_uninstall"}, 0, "", ""},
      {{"__kelvrin_check_update"}, 0, "", ""},
      {{"__kelvrin_apply_update", "a"}, 0, "", ""},
      {{"__kelvrin_apply_update", "a", "b"}, 0, "", ""},
      {{"__kelvrin_remove_default_data"}, 0, "", ""},
  };
  Sandbox sb;
  for (const Case& c : cases) {
    auto r = sb.Run(ProgramPath("kelvrin"), c.args);
    // The label names at most the first two arguments, so {"uninstall", "--timeout", "soon"} shows
    // as "uninstall --timeout" and an empty argument list as "(none)".
    std::string label = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.exit_code, c.exit_code) << label << "\n" << r.Describe();
    if (c.out_prefix) {
      // Only the first c.out.size() characters are compared, so the root's long help needs only
      // its opening lines in the table. If the output is shorter, substr returns the whole of it
      // and the check fails.
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << label;
    } else {
      EXPECT_EQ(r.out, c.out) << label;
    }
    EXPECT_EQ(r.err, c.err) << label;
  }
}

// The hidden removal of the default data, run by the built program as a
// user (uid 65534, through setpriv: a folder's mode does not hold root)
// whose folders the table makes read-only: what can go goes, and the exit
// status and standard error name each part left.
TEST(KelvrinRoot, RemovalOfTheDefaultDataNamesWhatItLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
  const char* const setpriv = "/usr/bin/setpriv";
  if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv";
  namespace fs = std::filesystem;
  // Must agree with the --reuid and --regid given to setpriv below, so that the files chowned here
  // belong to the user the program runs as.
  constexpr uid_t kNobody = 65534;
  const char* const kConfig = ".config/kelvrin/config.toml";
  const char* const kData = ".local/share/kelvrin";
  const char* const kCache = ".cache/kelvrin";
  struct Case {
    const char* name;
    std::vector<std::string> read_only;  // folders under HOME
    // The order here is the order of the paths in the expected message.
    std::vector<std::string> left;       // what stays, as the message names it, in its order
  } cases[] = {
      {"the configuration folder", {".config/kelvrin"}, {kConfig}},
      {"the folder of the cache tree", {".cache"}, {kCache}},
      {"both", {".config/kelvrin", ".local/share"}, {kConfig, kData}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    // Lets user 65534 pass through the sandbox root to reach the copied program and HOME.
    ASSERT_EQ(chmod(sb.root().c_str(), 0755), 0);
    // The program is copied under that root, so the path handed to setpriv lies where the dropped
    // user can reach it.
    const std::string program = sb.root() + "/kelvrin";
    fs::copy_file(ProgramPath("kelvrin"), program);
    const std::string home = sb.home();
    // The config file sits directly in its folder, while the data and cache files sit one folder
    // deeper, so removing either of those trees has to recurse.
    fs::create_directories(home + "/.config/kelvrin");
    fs::create_directories(home + "/" + kData + "/sub");
    fs::create_directories(home + "/" + kCache + "/http");
    ASSERT_TRUE(testing::WriteFile(home + "/" + kConfig, "workspace_uuid = \"ws\"\n"));
    ASSERT_TRUE(testing::WriteFile(home + "/" + kData + "/sub/data.db", "x"));
    ASSERT_TRUE(testing::WriteFile(home + "/" + kCache + "/http/entry", "x"));
    // HOME, the work folder and tmp, and everything in them, go to 65534. lchown changes a symlink
    // itself, not the file it points to.
    for (const std::string& top : {sb.root() + "/home", sb.root() + "/work", sb.root() + "/tmp"}) {
      ASSERT_EQ(chown(top.c_str(), kNobody, kNobody), 0);
      for (const auto& e : fs::recursive_directory_iterator(top)) {
        ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
      }
    }
    // Applied after the files are created and chowned. Mode 0555 takes away write permission, so
    // the non-root user cannot unlink entries in that folder, while its subfolders stay writable.
    for (const std::string& folder : c.read_only) ASSERT_EQ(chmod((home + "/" + folder).c_str(), 0555), 0);

    // setpriv takes on uid and gid 65534 and drops the supplementary groups, then runs the copy
    // with the hidden command.
    RunResult r = sb.Run(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program,
                                   "__kelvrin_remove_default_data"});
    // For the case "both" this builds "<home>/.config/kelvrin/config.toml (permission denied),
    // <home>/.local/share/kelvrin (permission denied)", joined by ", " in table order.
    std::string said;
    for (const std::string& part : c.left) {
      said += (said.empty() ? "" : ", ") + home + "/" + part + " (permission denied)";
    }
    // Exit 1 when anything is left, 0 when all of it went.
    EXPECT_EQ(r.exit_code, c.left.empty() ? 0 : 1) << r.Describe();
    EXPECT_EQ(r.err, said.empty() ? "" : "Error: removing local data: not removed: " + said + "\n");
    EXPECT_EQ(r.out, "");
    // Each of the three parts exists afterwards exactly when the case lists it as left.
    for (const char* part : {kConfig, kData, kCache}) {
      const bool left = std::find(c.left.begin(), c.left.end(), part) != c.left.end();
      EXPECT_EQ(fs::exists(home + "/" + part), left) << part;
    }
    // What was left of a tree is what its folder held on to: the tree itself,
    // emptied.
    for (const char* tree : {kData, kCache}) {
      // A read-only .cache keeps the kelvrin folder itself, but http/entry inside it stays
      // removable, so only the empty folder should remain.
      if (fs::exists(home + "/" + tree)) { EXPECT_TRUE(fs::is_empty(home + "/" + tree)) << tree; }
    }
    // Gives write permission back, so nothing under HOME stays read-only after the case.
    for (const std::string& folder : c.read_only) chmod((home + "/" + folder).c_str(), 0755);
  }
}

// The extra positional argument and --json are ignored. The 13 characters compared are exactly
// "kelvrin 2.0.1", and the output still ends in a newline.
TEST(KelvrinRoot, VersionCommand) {
  Sandbox sb;
  auto r = sb.Run(ProgramPath("kelvrin"), {"version", "ignored", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out.substr(0, 13), "kelvrin 2.0.1");
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(KelvrinRoot, HelpListsVisibleCommandsAndPersistentOptions) {
  Sandbox sb;
  auto r = sb.Run(ProgramPath("kelvrin"), {"--help"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The regexes below accept any run of spaces between a name and its description.
  EXPECT_NE(r.out.find("\nUsage:\n  kelvrin [command]\n"), std::string::npos);
  // The name column is as wide as the longest visible command name.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  version +Print version\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  help +Help about any command\n"))) << r.out;
  // Matched with its exact padding, including the 1m0s form of the default timeout.
  EXPECT_NE(r.out.find("      --timeout duration        Request timeout (default 1m0s)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("(default \"auto\")"), std::string::npos);
  EXPECT_NE(r.out.find("Use \"kelvrin [command] --help\" for more information about a command.\n"),
            std::string::npos);
}

TEST(KelvrinRoot, Completion) {
  Sandbox sb;
  // Each shell's script must call back into the program through __complete.
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto r = sb.Run(ProgramPath("kelvrin"), {"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << shell << r.Describe();
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
  // "ver" matches one command. It comes back as name, tab and description, and then a final line
  // beginning with a colon.
  auto r = sb.Run(ProgramPath("kelvrin"), {"__complete", "ver"});
  EXPECT_EQ(r.out, "version\tPrint version\n:4\n");
}

// Exactly what uninstall prints without --confirm, used as the payload every delivery below is
// compared against.
const char* const kUninstallText =
    "This removes the kelvrin command, its credentials, configuration, and local data.\n"
    "Run `kelvrin uninstall --confirm` to continue.\n";

// A webhook delivery posts the command's standard output as it is, with the JSON content type and
// the kelvrin/deliver user agent.
TEST(KelvrinDeliver, Webhook) {
  FakeService svc;
  svc.Script("POST", "/hook", FakeResponse::Json(200, "{}"));
  Sandbox sb;
  auto r = sb.Run(ProgramPath("kelvrin"), {"uninstall", "--deliver", "webhook:" + svc.base_url() + "/hook"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, kUninstallText);
  auto reqs = svc.Requests("POST", "/hook");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, kUninstallText);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "kelvrin/deliver");

  // --agent switches --compact on, and with it the NDJSON content type.
  svc.ClearRequests();
  r = sb.Run(ProgramPath("kelvrin"), {"uninstall", "--agent", "--deliver", "webhook:" + svc.base_url() + "/hook"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  reqs = svc.Requests("POST", "/hook");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-ndjson");

  // A failing webhook fails the run after the output reached standard output.
  r = sb.Run(ProgramPath("kelvrin"), {"uninstall", "--deliver", "webhook:" + svc.base_url() + "/missing"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.out, kUninstallText);
  // The output is still printed in full. The failure shows only as a warning on standard error and
  // exit status 1.
  EXPECT_EQ(r.err, "warning: deliver to webhook:" + svc.base_url() + "/missing failed: webhook returned 404 Not Found\n");
}

// The failed-delivery warning quotes the target as the user typed it: on a
// terminal its line feed shows escaped and forges no line; a pipe gets it
// as it is.
TEST(KelvrinDeliver, FailedTargetStaysOnTheWarningLine) {
  Sandbox sb;
  // The target holds a real line feed, not a backslash and an n.
  const std::string target = "webhook:http://127.0.0.1:1/\nFORGED";
  testing::TerminalOptions term;
  // A wide terminal keeps the whole warning on one screen line, so the find below is not broken by
  // wrapping.
  term.cols = 250;
  auto r = sb.StartOnTerminal(ProgramPath("kelvrin"), {"version", "--deliver", target}, {}, term).Wait();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  std::string screen = testing::PlainText(r.screen);
  EXPECT_NE(screen.find("warning: deliver to webhook:http://127.0.0.1:1/\\nFORGED failed: "), std::string::npos)
      << screen;
  // No screen line may begin with the forged text.
  EXPECT_EQ(screen.find("\nFORGED"), std::string::npos) << screen;

  r = sb.Run(ProgramPath("kelvrin"), {"version", "--deliver", target});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // rfind with position 0 succeeds only at the start, so this checks that standard error begins
  // with the raw target, line feed included.
  EXPECT_EQ(r.err.rfind("warning: deliver to " + target + " failed: ", 0), 0u) << r.err;
}

TEST(KelvrinDeliver, File) {
  Sandbox sb;
  // A nested path under the work folder. The run has to succeed and the file has to open at this
  // exact path.
  std::string path = sb.work_dir() + "/out/nested/result.txt";
  auto r = sb.Run(ProgramPath("kelvrin"), {"uninstall", "--deliver", "file:" + path});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // 256 bytes is more than kUninstallText, so one fread gets all of it, and n bounds the string
  // built from buf.
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), kUninstallText);

  // Commands that print their answer directly deliver it as well.
  std::string version_path = sb.work_dir() + "/version.txt";
  r = sb.Run(ProgramPath("kelvrin"), {"version", "--deliver", "file:" + version_path});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The file holds standard output byte for byte.
  EXPECT_EQ(testing::ReadFile(version_path), r.out);
  EXPECT_EQ(r.out.rfind("kelvrin 2.0.1", 0), 0u) << r.out;
  std::string context_path = sb.work_dir() + "/context.json";
  r = sb.Run(ProgramPath("kelvrin"), {"agent-context", "--deliver", "file:" + context_path});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(testing::ReadFile(context_path), r.out);
  EXPECT_FALSE(r.out.empty());

  // A failed command delivers nothing.
  std::string other = sb.work_dir() + "/other.txt";
  // --confirm fails here, as in CommandLines, so --deliver must write nothing.
  r = sb.Run(ProgramPath("kelvrin"), {"uninstall", "--confirm", "--deliver", "file:" + other});
  EXPECT_EQ(r.exit_code, 1);
  // A null FILE shows that the file was never created.
  EXPECT_EQ(fopen(other.c_str(), "r"), nullptr);
}

// All runs share one Sandbox, so the profile saved here is what use, list, show and delete read
// later, and the steps must stay in this order.
TEST(KelvrinProfile, SaveApplyAndDelete) {
  Sandbox sb;
  auto run = [&](std::vector<std::string> args) { return sb.Run(ProgramPath("kelvrin"), args); };

  auto r = run({"profile"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out.substr(0, 19), "Profiles capture a ");

  // With --json a missing subcommand yields a JSON error on standard output, listing the
  // subcommands alphabetically, plus a text error on standard error, with exit 2.
  r = run({"profile", "--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"error\":\"subcommand required\",\"valid_subcommands\":[\"delete\",\"list\",\"save\",\"show\",\"use\"]}\n");
  EXPECT_EQ(r.err, "Error: subcommand required for \"kelvrin profile\"\n");

  r = run({"profile", "save", "a/b", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: profile name \"a/b\" contains reserved characters\n");
  // Going by the error, --config being set still leaves nothing to save.
  r = run({"profile", "save", "n", "--config", "x"});
  EXPECT_EQ(r.err, "Error: no non-default flags set - pass at least one flag to save into \"n\"\n");

  // Only --timeout and --plain count as values; the description is stored beside them.
  r = run({"profile", "save", "nightly", "--timeout", "2m", "--plain", "--description", "every night"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "saved profile \"nightly\" with 2 values\n");

  r = run({"profile", "use", "nightly"});
  // Values are listed by flag name, and 2m comes back as 2m0s.
  EXPECT_EQ(r.out, "profile \"nightly\":\n  description: every night\n  --plain true\n  --timeout 2m0s\n");

  // --agent turns JSON on unless --json was given.
  r = run({"profile", "list", "--agent", "--json=false"});
  // An explicit --json=false wins over --agent, so a plain table is printed.
  EXPECT_EQ(r.out, "NAME     FIELDS  DESCRIPTION\nnightly  2       every night\n");
  // Compaction drops the description, leaving field_count and name.
  r = run({"profile", "list", "--agent"});
  // (compaction, also switched on by --agent, keeps the key fields)
  EXPECT_EQ(r.out, "[\n  {\n    \"field_count\": 2,\n    \"name\": \"nightly\"\n  }\n]\n");

  r = run({"profile", "show", "nightly", "--compact"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.out.find("\"timeout\": \"2m0s\""), std::string::npos) << r.out;

  // show takes exactly one name, and a missing one exits 1, not 2.
  r = run({"profile", "show"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: accepts 1 arg(s), received 0\n");

  r = run({"version", "--profile", "other"});
  EXPECT_EQ(r.exit_code, 1);
  // When a named profile is missing, the saved ones are listed.
  EXPECT_EQ(r.err, "Error: profile \"other\" not found; available: nightly\n");

  r = run({"profile", "delete", "nightly"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "refusing to delete \"nightly\" without --yes\nError: confirmation required: pass --yes\n");
  // With --agent, delete goes ahead without --yes and answers in indented JSON.
  r = run({"profile", "delete", "nightly", "--agent"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "{\n  \"deleted\": \"nightly\"\n}\n");
  r = run({"profile", "show", "nightly"});
  EXPECT_EQ(r.err, "Error: profile \"nightly\" not found\n");
}

TEST(KelvrinAgentContext, DescribesTheTree) {
  Sandbox sb;
  // A blank feedback endpoint counts as not configured, and --select is ignored.
  auto r = sb.Run(ProgramPath("kelvrin"), {"agent-context", "--json", "--select", "x"},
                  {.env = {{"KELVRIN_FEEDBACK_ENDPOINT", "   "}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The only line feed is the last character, so the output is a single line.
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line, output options ignored
  EXPECT_TRUE(r.out.starts_with(
            "{\"schema_version\":\"3\",\"cli\":{\"name\":\"kelvrin\",\"description\":\"Build and verify Kelvrin "
            "publisher integrations from one agent-ready CLI.\",\"version\":\"2.0.1\"}"));
  // agent-context leaves itself out of the tree it describes.
  EXPECT_EQ(r.out.find("\"name\":\"agent-context\""), std::string::npos);
  EXPECT_NE(r.out.find("{\"name\":\"version\",\"use\":\"version\",\"short\":\"Print version\"}"), std::string::npos);
  EXPECT_NE(r.out.find("{\"name\":\"uninstall\",\"use\":\"uninstall\",\"short\":\"Uninstall kelvrin and remove its "
                       "local data\",\"flags\":[{\"name\":\"confirm\",\"type\":\"bool\",\"usage\":\"Confirm removal of "
                       "credentials, configuration, and local data\",\"default\":\"false\"}]}"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("{\"name\":\"list\",\"use\":\"list\",\"short\":\"List saved profiles\",\"annotations\":{\"mcp:read-"
                       "only\":\"true\"}}"),
            std::string::npos);
  // A fresh sandbox has no profiles, and the whitespace-only endpoint gives false.
  EXPECT_TRUE(r.out.ends_with("\"available_profiles\":[],\"feedback_endpoint_configured\":false}\n"));

  // --pretty indents by two spaces, and a non-blank endpoint gives true.
  r = sb.Run(ProgramPath("kelvrin"), {"agent-context", "--pretty"},
             {.env = {{"KELVRIN_FEEDBACK_ENDPOINT", "https://collector.example/x"}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(r.out.starts_with("{\n  \"schema_version\": \"3\","));
  EXPECT_TRUE(r.out.ends_with("\"feedback_endpoint_configured\": true\n}\n"));
}

// Every HTTPS request the program makes trusts the certificate authorities
// of its environment's SSL_CERT_FILE: the API client's, the --deliver
// webhook's, feedback's and the update check's. Without the variable the
// fake service's own authority is unknown and nothing reaches it.
TEST(KelvrinRoot, EveryHTTPSRequestTrustsTheEnvironmentsAuthorities) {
  // A TLS fake whose authority is known only through its ca_file.
  FakeService tls({.tls = true});
  tls.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, R"({"level":1})"));
  tls.Script("POST", "/hook", FakeResponse::Json(200, "{}"));
  tls.Script("POST", "/feedback", FakeResponse::Json(200, "{}"));
  // The update check gets an answer naming release v0.0.1 with no assets.
  tls.Script("GET", "/repos/o/r/releases/latest", FakeResponse::Json(200, R"({"tag_name":"v0.0.1","assets":[]})"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* method;
    const char* path;
  } cases[] = {
      {"the API client",
       {"rewards", "level-info", "--user-id", "U", "--data-source", "live", "--no-cache"},
       {{"KELVRIN_BASE_URL_OVERRIDE", tls.base_url()}, {"KELVRIN_APP_TOKEN", "app-token-abcd1234"}},
       "GET",
       "/v1/client/level-info"},
      {"the --deliver webhook", {"version", "--deliver", "webhook:" + tls.url("/hook")}, {}, "POST", "/hook"},
      {"feedback", {"feedback", "--send", "it works"}, {{"KELVRIN_FEEDBACK_ENDPOINT", tls.url("/feedback")}},
       "POST", "/feedback"},
      {"the update check",
       {"update", "--check"},
       {{"KELVRIN_UPDATE_REPO", "o/r"}, {"KELVRIN_UPDATE_API_BASE", tls.base_url()}},
       "GET",
       "/repos/o/r/releases/latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    testing::RunOptions opts;
    opts.env = c.env;
    // One service serves every case, so counts are compared with the value before this case rather
    // than with zero.
    size_t before = tls.Count(c.method, c.path);
    // Without SSL_CERT_FILE the handshake fails, so the service must record no request.
    auto refused = testing::RunKelvrin(sb, c.args, opts);  // a failure, or feedback's warning
    EXPECT_EQ(tls.Count(c.method, c.path), before) << refused.Describe();
    // Adding only this variable to the same options turns the refusal into exactly one request
    // received and exit 0.
    opts.env["SSL_CERT_FILE"] = tls.ca_file();
    auto trusted = testing::RunKelvrin(sb, c.args, opts);
    EXPECT_EQ(trusted.exit_code, 0) << trusted.Describe();
    EXPECT_EQ(tls.Count(c.method, c.path), before + 1);
  }
}

}  // namespace
}  // namespace kelvrin
