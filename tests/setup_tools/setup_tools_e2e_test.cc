// The setup guides, the sensitive-cache purge, the skill installer, doctor
// and the feedback ledger, run as a user would.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/digest.h"
#include "tests/support/fake_service.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::FakeService;
using testing::FileExists;
using testing::ProgramPath;
using testing::ReadFile;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;
using testing::Sha256Hex;
using testing::WriteFile;

// Each test gets a fresh sandbox, and Run starts the built program directly inside it with the
// given options.
class SetupTools : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args, RunOptions o = {}) {
    return sb.Run(ProgramPath("kelvrin"), args, o);
  }
  Sandbox sb;
};

TEST_F(SetupTools, GuideAndChecklist) {
  auto guide = Run({"setup", "guide"});
  ASSERT_EQ(guide.exit_code, 0) << guide.Describe();
  // The exact bytes of the source file (found beside this test's source).
  std::string here = __FILE__;
  // The source root is the part of __FILE__ before the test's own folder, and KELVRIN_SOURCE_DIR,
  // when set, takes precedence; if the folder is not in the path, rfind gives npos and the whole
  // path is kept.
  std::string source = here.substr(0, here.rfind("/tests/setup_tools/"));
  if (const char* dir = getenv("KELVRIN_SOURCE_DIR")) source = dir;
  EXPECT_EQ(guide.out, ReadFile(source + "/assets/START.md"));
  // The hex digest of the guide's exact bytes, which both JSON forms and the skill text must
  // carry.
  std::string digest = Sha256Hex(guide.out);

  auto gj = nlohmann::json::parse(Run({"setup", "guide", "--json"}).out);
  auto cj = nlohmann::json::parse(Run({"setup", "checklist", "--json"}).out);
  EXPECT_EQ(gj["guide_sha256"], digest);
  EXPECT_EQ(cj["guide_sha256"], digest);
  EXPECT_EQ(gj["content"], guide.out);
  std::vector<std::string> reference = {"canonical_path", "distribution_version", "guide_command", "guide_sha256",
                                        "note", "source_revision", "stages", "staging_certification"};
  for (const auto& k : reference) {
    EXPECT_TRUE(gj.contains(k)) << k;
    EXPECT_TRUE(cj.contains(k)) << k;
  }
  // Beyond the eight shared keys, the guide's JSON has one more (content) and the checklist's JSON
  // has two (managed_access_sequence and text), giving 9 and 10.
  EXPECT_EQ(gj.size(), 9u);
  EXPECT_EQ(cj.size(), 10u);
  EXPECT_EQ(cj["managed_access_sequence"].size(), 5u);
  EXPECT_EQ(cj["stages"].size(), 6u);
  // Index 1 is the second of the six stages, numbered in its own text.
  EXPECT_EQ(cj["stages"][1], "2. Show the app picker, then confirm preferences");

  auto text = Run({"setup", "checklist"});
  // The plain checklist is the JSON text field followed by one newline.
  EXPECT_EQ(text.out, cj["text"].get<std::string>() + "\n");
  // An extra positional argument is a usage error with status 2 for both commands.
  EXPECT_EQ(Run({"setup", "guide", "extra"}).exit_code, 2);
  EXPECT_EQ(Run({"setup", "checklist", "extra"}).exit_code, 2);

  // The skill records the digest of this very guide.
  auto skill = Run({"skill", "show"});
  // The skill text embeds the guide digest, tying the installed skill to this exact guide.
  EXPECT_NE(skill.out.find(digest), std::string::npos);
}

TEST_F(SetupTools, DisabledLegacyProvisioning) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Both disabled commands answer with a fixed message, and status 2 with an empty standard
  // output, whatever valid flag values are given; the last two cases show that flag parsing runs
  // first, since a missing required flag or a non-integer factor gets the parser's error instead.
  const std::string bootstrap =
      "Error: HUMAN_ACTION_REQUIRED: legacy app provisioning is disabled; select an existing app in the dashboard "
      "or run kelvrin-onboard provision with a reviewed setup manifest. No app was created or changed\n";
  const std::string configure =
      "Error: HUMAN_ACTION_REQUIRED: automated currency-factor writes are disabled until base/effective reward "
      "semantics are verified. Review currency, rounding and reward share in the dashboard; use kelvrin-onboard "
      "provision for reviewed non-financial configuration changes. No settings were changed\n";
  Case cases[] = {
      {{"setup", "bootstrap"}, bootstrap},
      {{"setup", "bootstrap", "--app-uuid", "A-1", "--json"}, bootstrap},
      {{"setup", "configure-app", "--demand", "offers", "--currency-name", "Coins", "--currency-factor", "100"},
       configure},
      {{"setup", "configure-app", "x", "--demand", "x", "--currency-name", "", "--currency-factor", "-3"}, configure},
      {{"setup", "configure-app", "--demand", "offers", "--currency-name", "Coins"},
       "Error: required flag(s) \"currency-factor\" not set\n"},
      {{"setup", "configure-app", "--demand", "offers", "--currency-name", "C", "--currency-factor", "1.5"},
       "Error: invalid argument \"1.5\" for \"--currency-factor\" flag: strconv.ParseInt: parsing \"1.5\": invalid "
       "syntax\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.Describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // No run, whether refused or rejected, creates a configuration file.
  EXPECT_FALSE(FileExists(sb.home() + "/.config/kelvrin/config.toml"));
}

TEST_F(SetupTools, SetupGroupListsItsSubcommands) {
  // The group without a subcommand exits 2 and, under --json, lists its subcommands in
  // alphabetical order.
  auto r = Run({"setup", "--json"});
  EXPECT_EQ(r.exit_code, 2);
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["valid_subcommands"],
            (nlohmann::json{"bootstrap", "checklist", "clear-credentials", "configure-app", "credentials", "guide",
                            "placement-guide", "purge-sensitive-cache", "set-token", "status", "token-guide"}));
  // --dry-run alone on the group prints nothing on standard output.
  EXPECT_EQ(Run({"setup", "--dry-run"}).out, "");
  EXPECT_EQ(nlohmann::json::parse(Run({"skill", "--json"}).out)["valid_subcommands"],
            (nlohmann::json{"install", "show"}));
}

TEST_F(SetupTools, PurgeSensitiveCache) {
  std::string cache = sb.home() + "/.cache/kelvrin/http";
  std::string db = sb.home() + "/.local/share/kelvrin/data.db";
  // Without --confirm the purge refuses with status 2, and the message limits what the purge
  // covers.
  auto r = Run({"setup", "purge-sensitive-cache"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "Error: explicit --confirm is required to remove legacy sensitive cache records; this does not delete "
            "credentials or unrelated cache records\n");

  // Nothing there: zero counts, printed as JSON without --json.
  r = Run({"setup", "purge-sensitive-cache", "--confirm", "--dry-run"});
  // With nothing on disk, the counts are zero, the result is printed as JSON even without --json,
  // and a dry run does not create the database.
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "{\n  \"http_responses_removed\": 0,\n  \"sqlite_records_removed\": 0,\n  \"unclassified_files\": 0,\n"
            "  \"note\": \"Only identifiable legacy cache records were removed. Unclassified files, backups, "
            "transcripts and forensic disk remnants are not certified clean.\"\n}\n");
  EXPECT_FALSE(FileExists(db));

  // Three cache files: m.json holds a token identifier and is the one removed, o.json is a
  // harmless response and stays, and bad.json cannot be parsed, so it is counted as unclassified
  // and also stays.
  ASSERT_TRUE(WriteFile(cache + "/m.json", R"({"data":{"config":[{"internalIdentifier":"api.client.token"}]}})"));
  ASSERT_TRUE(WriteFile(cache + "/o.json", R"({"data":{"offers":[]}})"));
  ASSERT_TRUE(WriteFile(cache + "/bad.json", "{"));
  // A database file for the program to bring to its schema.
  std::filesystem::create_directories(sb.home() + "/.local/share/kelvrin");
  sqlite3* h = nullptr;
  // Opening and closing with SQLite creates an empty database file, so the next confirmed run
  // finds it and applies its schema before the legacy rows are inserted.
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_close(h);
  // Let the program create its schema, then add legacy rows.
  r = Run({"setup", "purge-sensitive-cache", "--confirm"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["http_responses_removed"], 1);
  EXPECT_EQ(j["unclassified_files"], 1);
  EXPECT_FALSE(FileExists(cache + "/m.json"));
  EXPECT_TRUE(FileExists(cache + "/o.json"));
  EXPECT_TRUE(FileExists(cache + "/bad.json"));

  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // Of these six rows, five are the management app a1 in three tables plus the callback c1 and its
  // sync state; the offers row o1 is the one meant to survive.
  ASSERT_EQ(sqlite3_exec(h,
                         "INSERT INTO resources(id,resource_type,data) VALUES('a1','management-apps','{}');"
                         "INSERT INTO resources(id,resource_type,data) VALUES('o1','offers','{}');"
                         "INSERT INTO resources_fts(id,resource_type,content) VALUES('a1','management-apps','x');"
                         "INSERT INTO management_apps(id,data) VALUES('a1','{}');"
                         "INSERT INTO callbacks_api(id,data) VALUES('c1','{}');"
                         "INSERT INTO sync_state(resource_type,total_count) VALUES('callbacks-api',1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(h);
  sqlite3_close(h);
  r = Run({"setup", "purge-sensitive-cache", "--confirm", "--select", "sqlite_records_removed"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // --select narrows the report to one key; the count of 5 is the six inserted rows minus the
  // offers row.
  EXPECT_EQ(r.out, "{\n  \"sqlite_records_removed\": 5\n}\n");
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT count(*) FROM resources", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Only o1 remains in resources.
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST_F(SetupTools, SkillInstall) {
  auto show = Run({"skill", "show"});
  ASSERT_EQ(show.exit_code, 0);
  std::string claude = sb.home() + "/.claude/skills/kelvrin/SKILL.md";
  std::string codex = sb.home() + "/.codex/skills/kelvrin/SKILL.md";

  auto r = Run({"skill", "install"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Rows are the status and the agent, each padded to ten columns, followed by the path; by
  // default only claude and codex are written.
  EXPECT_EQ(r.out, "written   claude    " + claude + "\nwritten   codex     " + codex +
                       "\nSkill \"kelvrin\" registered. Restart the agent if it is running. Next: kelvrin setup guide\n");
  EXPECT_EQ(ReadFile(claude), show.out);
  struct stat st;
  ASSERT_EQ(stat(claude.c_str(), &st), 0);
  // The skill file is created with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, std::string>> want;  // status, agent
  };
  // The cases run in order on the same home: a second install is unchanged, and --force rewrites
  // identical bytes as updated. "all" expands to claude, codex and cursor and keeps a repeated
  // claude, giving four rows with cursor newly written. " CURSOR " is trimmed and lower-cased and
  // so finds cursor unchanged. --dir writes beneath the work directory and is reported as custom.
  Case cases[] = {
      {{"skill", "install"}, {}, {{"unchanged", "claude"}, {"unchanged", "codex"}}},
      {{"skill", "install", "--force"}, {}, {{"updated", "claude"}, {"updated", "codex"}}},
      {{"skill", "install", "--agent", "all,claude"}, {}, {{"unchanged", "claude"}, {"unchanged", "codex"},
                                                          {"written", "cursor"}, {"unchanged", "claude"}}},
      {{"skill", "install", "--agent", " CURSOR "}, {}, {{"unchanged", "cursor"}}},
      {{"skill", "install", "--dir", "proj/skills", "--agent", "claude"}, {}, {{"written", "custom"}}},
      {{"skill", "install", "--agent", "claude"}, {{"CLAUDE_CONFIG_DIR", "/tmp/never"}}, {}},  // replaced below
  };
  for (auto& c : cases) {
    // The placeholder case is rewritten at run time to a folder under the sandbox root, where
    // claude's skill is then newly written beneath $CLAUDE_CONFIG_DIR/skills.
    if (c.env.count("CLAUDE_CONFIG_DIR")) {
      c.env["CLAUDE_CONFIG_DIR"] = sb.root() + "/claude-home/nested";
      c.want = {{"written", "claude"}};
    }
    auto res = Run(c.args, {.env = c.env});
    ASSERT_EQ(res.exit_code, 0) << res.Describe();
    std::vector<std::pair<std::string, std::string>> got;
    std::istringstream in(res.out);
    std::string status, agent, path;
    // Reads whitespace-separated rows of status, agent and path until the closing line, whose
    // first word is "Skill"; this relies on paths without spaces.
    while (in >> status >> agent >> path) {
      if (status == "Skill") break;
      got.emplace_back(status, agent);
    }
    EXPECT_EQ(got, c.want) << res.out;
  }
  EXPECT_EQ(ReadFile(sb.work_dir() + "/proj/skills/kelvrin/SKILL.md"), show.out);
  EXPECT_EQ(ReadFile(sb.root() + "/claude-home/nested/skills/kelvrin/SKILL.md"), show.out);

  // A changed file is updated.
  ASSERT_TRUE(WriteFile(codex, "old"));
  // Index 1 is codex, second in the default order; its file was changed to "old", so it reports
  // updated and gets the bundled bytes back.
  auto j = nlohmann::json::parse(Run({"skill", "install", "--json"}).out);
  EXPECT_EQ(j["installed"][1]["status"], "updated");
  EXPECT_EQ(j["installed"][1]["note"], "Codex CLI (CODEX_HOME or ~/.codex)");
  EXPECT_EQ(j["next"], "kelvrin setup guide");
  EXPECT_EQ(ReadFile(codex), show.out);

  // Unknown agents fail before anything is written; an empty list writes nothing.
  r = Run({"skill", "install", "--agent", "cursor,vim"});
  // One unknown name rejects the whole list with status 2.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Error: unknown --agent \"vim\": use claude, codex, cursor or all\n");
  // An empty agent list yields null for installed under --json, and only the closing line in plain
  // output.
  r = Run({"skill", "install", "--agent=", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(nlohmann::json::parse(r.out)["installed"].is_null());
  r = Run({"skill", "install", "--agent="});
  EXPECT_EQ(r.out, "Skill \"kelvrin\" registered. Restart the agent if it is running. Next: kelvrin setup guide\n");

  // A symbolic link standing at SKILL.md is replaced, never written through.
  const std::string victim = sb.root() + "/victim.txt";
  // The link's target file keeps its bytes; SKILL.md becomes a regular 0644 file holding the
  // bundled skill.
  ASSERT_TRUE(WriteFile(victim, "not the skill"));
  ASSERT_EQ(unlink(codex.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), codex.c_str()), 0);
  r = Run({"skill", "install", "--agent", "codex"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(ReadFile(victim), "not the skill");
  struct stat lst;
  ASSERT_EQ(lstat(codex.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISREG(lst.st_mode));
  EXPECT_EQ(lst.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(codex), show.out);
  // ... and the user is told, with where the link pointed.
  EXPECT_EQ(r.err, "warning: " + codex + " was a symbolic link to \"" + victim +
                       "\"; replaced it with the bundled skill file (the link's target is unchanged)\n");
  ASSERT_EQ(unlink(codex.c_str()), 0);
  // A link target containing an escape byte: the JSON carries the raw target, while the warning on
  // standard error shows it escaped as the text \x1b.
  ASSERT_EQ(symlink("../el\x1b[2Jsewhere", codex.c_str()), 0);
  r = Run({"skill", "install", "--agent", "codex", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(nlohmann::json::parse(r.out)["installed"][0]["replaced_link"], "../el\x1b[2Jsewhere");
  EXPECT_NE(r.err.find("symbolic link to \"../el\\x1b[2Jsewhere\""), std::string::npos) << r.err;

  // A FIFO at SKILL.md is looked at without being opened (the install does
  // not wait for a writer) and replaced, as a link is.
  ASSERT_EQ(unlink(codex.c_str()), 0);
  ASSERT_EQ(mkfifo(codex.c_str(), 0600), 0);
  r = Run({"skill", "install", "--agent", "codex"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The first 20 characters are the padded status and agent columns; a FIFO counts as no skill
  // file, so it is reported as written.
  EXPECT_EQ(r.out.substr(0, 20), "written   codex     ") << r.out;
  ASSERT_EQ(lstat(codex.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISREG(lst.st_mode));
  EXPECT_EQ(ReadFile(codex), show.out);

  auto sj = nlohmann::json::parse(Run({"skill", "show", "--json"}).out);
  EXPECT_EQ(sj["skill"], "kelvrin");
  EXPECT_EQ(sj["content"], show.out);
}

TEST_F(SetupTools, DoctorWithoutToken) {
  auto r = Run({"doctor", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> names;
  for (auto& c : j["checks"]) names.push_back(c["name"].get<std::string>() + ":" + c["status"].get<std::string>());
  // Without a token, only config passes, and the four checks that need the service report NOT_RUN.
  EXPECT_EQ(names, (std::vector<std::string>{"config:PASS", "credentials:NOT_RUN", "implementation:NOT_RUN",
                                             "staging:NOT_RUN", "production:NOT_RUN"}));
  EXPECT_EQ(j["schema_version"], 1);
  EXPECT_EQ(j["version"], "2.0.1");
  EXPECT_EQ(j["production_approved"], false);
  EXPECT_EQ(Run({"doctor", "--fail-on", "error"}).exit_code, 0);
  // --fail-on error keeps status 0 for this report, while warn turns the same report into status 1
  // and still prints it.
  r = Run({"doctor", "--fail-on", "warn"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: doctor: --fail-on=warn triggered\n");
  // The 36 characters are the first check's line, its newline and the two-space indent of the next
  // line, so the text report is printed despite the failing status.
  EXPECT_EQ(r.out.substr(0, 36), "PASS config: Configuration loaded\n  ");
  // --fail-on values are case-sensitive: "ERROR" is a usage error with status 2 and no report.
  r = Run({"doctor", "--fail-on", "ERROR"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown --fail-on value (valid: warn, stale, error)\n");
  EXPECT_EQ(Run({"doctor", "x"}).exit_code, 2);

  // A configuration that cannot be loaded is a row, not an error.
  ASSERT_TRUE(WriteFile(sb.root() + "/bad.toml", "this is = = not toml"));
  r = Run({"doctor", "--json", "--config", sb.root() + "/bad.toml"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["checks"][0]["status"], "FAIL");
  // A configuration that fails to load gives a FAIL row, and the report has four checks instead of
  // five.
  EXPECT_EQ(j["checks"].size(), 4u);

  // A dry run with a token sends nothing.
  r = Run({"doctor", "--json", "--dry-run"}, {.env = {{"KELVRIN_APP_TOKEN", "tok"}}});
  // With a token present, a dry run records the API row's evidence as dry_run instead of probing.
  j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["checks"][1]["evidence_source"], "dry_run");
}

TEST_F(SetupTools, DoctorProbe) {
  FakeService svc;
  // The token and a base URL on the fake service come from the environment; every run probes
  // /v2/client/surveys.
  RunOptions o{.env = {{"KELVRIN_APP_TOKEN", "app-token-1"}, {"KELVRIN_BASE_URL_OVERRIDE", svc.base_url()}}};
  struct Case {
    FakeResponse answer;
    std::string api, apiMessage, cred;
    int failOnError;
  };
  // Any JSON answer passes the API row, but credentials pass only when the status field is
  // "success" ("ok" leaves them NOT_RUN). A 401 fails both rows, and a non-JSON page fails the API
  // row; each failing row makes --fail-on error exit 1.
  Case cases[] = {
      {FakeResponse::Json(200, R"({"status":"success","data":{"surveys":[]}})"), "PASS",
       "API returned a JSON response", "PASS", 0},
      {FakeResponse::Json(200, R"({"status":"ok","data":{"surveys":[]}})"), "PASS", "API returned a JSON response",
       "NOT_RUN", 0},
      {FakeResponse::Json(401, R"({"error":"bad token"})"), "FAIL", "API returned HTTP 401", "FAIL", 1},
      {FakeResponse::Text(200, "<html><head><title>Just a moment...</title></head></html>"), "FAIL",
       "Probe returned a challenge or non-JSON response", "NOT_RUN", 1},
  };
  for (const auto& c : cases) {
    // Requests are cleared for each case, so exactly one probe and its X-Api-Token header are
    // checked.
    svc.ClearRequests();
    svc.Script("GET", "/v2/client/surveys", c.answer);
    auto r = Run({"doctor", "--json", "--fail-on", "error"}, o);
    EXPECT_EQ(r.exit_code, c.failOnError) << r.Describe();
    auto j = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(j["checks"][1]["name"], "api");
    EXPECT_EQ(j["checks"][1]["status"], c.api) << r.out;
    EXPECT_EQ(j["checks"][1]["message"], c.apiMessage);
    EXPECT_EQ(j["checks"][2]["status"], c.cred);
    auto reqs = svc.Requests("GET", "/v2/client/surveys");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("X-Api-Token"), "app-token-1");
  }
  // The exit rule reads the full report even when only statuses are printed.
  auto r = Run({"doctor", "--json", "--fail-on", "error", "--select", "checks.status"}, o);
  // The last case left the challenge page scripted, so the API row still fails and the exit is 1
  // even though --select prints only the statuses.
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.out.find("message"), std::string::npos);
  // An unreachable service is a failed probe row.
  RunOptions down{.env = {{"KELVRIN_APP_TOKEN", "t"}, {"KELVRIN_BASE_URL_OVERRIDE", "http://127.0.0.1:1"}}};
  r = Run({"doctor", "--json"}, down);
  // Without --fail-on, a probe that cannot connect still exits 0 and only fails its row.
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(nlohmann::json::parse(r.out)["checks"][1]["message"], "API probe failed; no success was established");
}

TEST_F(SetupTools, FeedbackLedger) {
  std::string ledger = sb.home() + "/.local/share/kelvrin/feedback.jsonl";
  auto r = Run({"feedback", "a", "b"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The words "a" and "b" are joined with a space, giving the 3 characters counted.
  EXPECT_EQ(r.out, "feedback recorded locally (3 chars)\n");
  struct stat st;
  ASSERT_EQ(stat(ledger.c_str(), &st), 0);
  // The ledger is written as 0600 inside a 0700 folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((sb.home() + "/.local/share/kelvrin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto line = nlohmann::ordered_json::parse(ReadFile(ledger));
  EXPECT_EQ(line["text"], "a b");
  // agent_id appears only when AGENT_ID is set, as the later stdin run shows.
  EXPECT_FALSE(line.contains("agent_id"));

  // Whitespace-only text is refused as empty, and no text at all exits 1.
  EXPECT_EQ(Run({"feedback", "   "}).err, "Error: feedback text is empty (pass arguments or --stdin)\n");
  EXPECT_EQ(Run({"feedback"}).exit_code, 1);

  r = Run({"feedback", "--stdin", "--json"}, {.stdin_text = std::string(5000, 'z'), .env = {{"AGENT_ID", "ag"}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["recorded"], true);
  // Text of 5000 characters, from standard input or from an argument, is cut to 4096 and flagged
  // as truncated; without an endpoint, nothing is sent upstream.
  EXPECT_EQ(j["entry"]["text"].get<std::string>().size(), 4096u);
  EXPECT_EQ(j["entry"]["agent_id"], "ag");
  EXPECT_EQ(j["upstream"], (nlohmann::json{{"sent", false}}));
  r = Run({"feedback", std::string(5000, 'q')});
  EXPECT_EQ(r.out, "feedback recorded locally (4096 chars, truncated)\n");

  for (int i = 4; i <= 8; i++) ASSERT_EQ(Run({"feedback", "entry", std::to_string(i)}).exit_code, 0);
  // 8 entries now; malformed lines are skipped.
  std::string text = ReadFile(ledger) + "not json\n\n   \n";
  // With the three earlier entries and entries 4 to 8, the ledger holds eight; a non-JSON line and
  // blank lines are appended to show that reading skips them.
  ASSERT_TRUE(WriteFile(ledger, text));
  auto list = nlohmann::json::parse(Run({"feedback", "list", "--limit", "5"}).out);
  // --limit 5 returns the last five entries in file order, from entry 4 to entry 8.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["text"], "entry 4");
  EXPECT_EQ(list[4]["text"], "entry 8");
  // A limit of 0 and no limit both return all eight.
  EXPECT_EQ(nlohmann::json::parse(Run({"feedback", "list", "--limit", "0"}).out).size(), 8u);
  EXPECT_EQ(nlohmann::json::parse(Run({"feedback", "list"}).out).size(), 8u);

  Sandbox empty;
  // With no ledger at all, the plain list prints nothing and --json prints an empty array; a
  // ledger of only malformed lines prints an empty array even without --json.
  EXPECT_EQ(empty.Run(ProgramPath("kelvrin"), {"feedback", "list"}).out, "");
  EXPECT_EQ(empty.Run(ProgramPath("kelvrin"), {"feedback", "list", "--json"}).out, "[]\n");
  ASSERT_TRUE(WriteFile(empty.home() + "/.local/share/kelvrin/feedback.jsonl", "\n  \n{broken\n"));
  EXPECT_EQ(empty.Run(ProgramPath("kelvrin"), {"feedback", "list"}).out, "[]\n");
}

// A ledger that is a link of one's own (a dotfiles link, to a file not made
// yet, through a linked folder) is written where it leads and read back.
TEST_F(SetupTools, FeedbackLedgerBehindOwnLinks) {
  Sandbox linked;
  const std::string dotfiles = linked.root() + "/dotfiles";
  std::filesystem::create_directories(dotfiles + "/share");
  std::filesystem::create_directories(linked.home() + "/.local");
  // Here .local/share is a link to a folder elsewhere in the sandbox, and feedback.jsonl inside it
  // is a relative link to a file not yet created.
  std::filesystem::create_directory_symlink(dotfiles + "/share", linked.home() + "/.local/share");
  std::filesystem::create_directories(dotfiles + "/share/kelvrin");
  std::filesystem::create_symlink("../ledger.jsonl", dotfiles + "/share/kelvrin/feedback.jsonl");
  auto r = linked.Run(ProgramPath("kelvrin"), {"feedback", "--local-only", "kept"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The relative target resolves against the link's own folder, so the entry lands in
  // dotfiles/share/ledger.jsonl and the link stays a link.
  EXPECT_NE(ReadFile(dotfiles + "/share/ledger.jsonl").find("\"kept\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(dotfiles + "/share/kelvrin/feedback.jsonl"));
  auto list = nlohmann::json::parse(linked.Run(ProgramPath("kelvrin"), {"feedback", "list", "--json"}).out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["text"], "kept");
}

TEST_F(SetupTools, FeedbackUpload) {
  FakeService svc;
  svc.Script("POST", "/collect", FakeResponse::Json(202, "{}"));
  svc.Script("POST", "/broken", FakeResponse::Json(500, "{}"));
  std::string ok = svc.base_url() + "/collect";

  // Without an endpoint --send only records.
  auto r = Run({"feedback", "--send", "--json", "x"});
  // With no endpoint configured, --send still exits 0 and reports nothing sent.
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(r.out)["upstream"], (nlohmann::json{{"sent", false}}));

  // Spaces around the endpoint are trimmed before it is used.
  r = Run({"feedback", "--send", "hello"}, {.env = {{"KELVRIN_FEEDBACK_ENDPOINT", " " + ok + " "}, {"AGENT_ID", "a1"}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "feedback recorded locally (5 chars)\nupstream POST: " + ok + "\n");
  auto reqs = svc.Requests("POST", "/collect");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "kelvrin/feedback");
  auto body = nlohmann::ordered_json::parse(reqs[0].body);
  EXPECT_EQ(body["text"], "hello");
  EXPECT_EQ(body["agent_id"], "a1");
  // The body is one line of JSON with the text and agent_id, sent with these headers.
  EXPECT_EQ(reqs[0].body.find('\n'), std::string::npos);

  // Auto-send, and the local-only switch.
  r = Run({"feedback", "auto"}, {.env = {{"KELVRIN_FEEDBACK_ENDPOINT", ok}, {"KELVRIN_FEEDBACK_AUTO_SEND", "true"}}});
  // KELVRIN_FEEDBACK_AUTO_SEND posts without --send, raising the count to two.
  EXPECT_EQ(svc.Requests("POST", "/collect").size(), 2u);
  r = Run({"feedback", "--send", "x"}, {.env = {{"KELVRIN_FEEDBACK_ENDPOINT", ok}, {"KELVRIN_FEEDBACK_LOCAL_ONLY", "yes"}}});
  // KELVRIN_FEEDBACK_LOCAL_ONLY set to "yes" refuses --send with status 1, but an explicit
  // --local-only=false overrides it and sends the third request.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: --send cannot be used while KELVRIN_FEEDBACK_LOCAL_ONLY is enabled\n");
  r = Run({"feedback", "--send", "--local-only=false", "x"},
          {.env = {{"KELVRIN_FEEDBACK_ENDPOINT", ok}, {"KELVRIN_FEEDBACK_LOCAL_ONLY", "yes"}}});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(svc.Requests("POST", "/collect").size(), 3u);

  // A failing collector is a warning; the entry stays.
  r = Run({"feedback", "--send", "--json", "y"}, {.env = {{"KELVRIN_FEEDBACK_ENDPOINT", svc.base_url() + "/broken"}}});
  // A collector that answers 500 gives a warning and a status 0, and the entry is still the last
  // one listed.
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err, "warning: feedback upstream POST failed: feedback endpoint returned 500 Internal Server Error\n");
  EXPECT_EQ(nlohmann::json::parse(r.out)["upstream"],
            (nlohmann::json{{"sent", false}, {"error", "feedback endpoint returned 500 Internal Server Error"}}));
  auto list = nlohmann::json::parse(Run({"feedback", "list", "--json"}).out);
  EXPECT_EQ(list.back()["text"], "y");

  // Destinations every other request refuses are refused here too, before
  // anything is sent; the entry is still recorded.
  const std::string port = std::to_string(svc.port());
  const std::string https = "API destination must use HTTPS (HTTP is allowed only for loopback tests)";
  struct Refused {
    std::string url;
    std::string reason;
  } refused[] = {
      {"http://feedback.example/collect", https},
      {"ftp://127.0.0.1:" + port + "/collect", https},
      {"http://user:pw@127.0.0.1:" + port + "/collect", "invalid API destination"},
      {"file:///etc/passwd", "invalid API destination"},
  };
  // No refused destination may reach the service; the total request count must stay the same.
  size_t before = svc.Requests().size();
  for (const Refused& c : refused) {
    // Plain HTTP to a non-loopback host and a non-HTTP scheme, even to loopback, get the HTTPS
    // message, while credentials in the URL and a file URL are invalid destinations; each still
    // exits 0 with the error recorded.
    r = Run({"feedback", "--send", "--json", "z"}, {.env = {{"KELVRIN_FEEDBACK_ENDPOINT", c.url}}});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    const std::string message = "refusing to send feedback to KELVRIN_FEEDBACK_ENDPOINT: " + c.reason;
    EXPECT_EQ(r.err, "warning: feedback upstream POST failed: " + message + "\n") << c.url;
    EXPECT_EQ(nlohmann::json::parse(r.out)["upstream"], (nlohmann::json{{"sent", false}, {"error", message}}));
  }
  EXPECT_EQ(svc.Requests().size(), before);
}

}  // namespace
}  // namespace kelvrin
