// Credential setup and status, their root aliases and the legacy auth group,
// run as a user would: the built program in a sandbox, the management check
// against a fake service on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::FakeService;
using testing::kWait;
using testing::PlainText;
using testing::ProgramPath;
using testing::ReadFile;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;
using testing::WriteFile;

// A well-formed Workspace key with the kvrwk_ prefix the client checks for; tests compare output
// against kMasked so that this full value can be shown never to be printed.
const std::string kKey = "kvrwk_0123456789abcdef";

// The client's notice that credentials go to the overridden (fake) host.
std::string WithoutHostWarning(std::string err) {
  const std::string w = "warning: sending credentials to 127.0.0.1, ";
  for (size_t at; (at = err.find(w)) != std::string::npos;) {
    size_t end = err.find('\n', at);
    err.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }
  return err;
}
// The masked form of kKey: its first six characters "kvrwk_", an ellipsis, then its last four
// "cdef".
const std::string kMasked = "kvrwk_\u2026cdef";

// Each test gets a fresh fake service and a fresh sandbox home, so no stored credentials or
// recorded requests carry over from one test to the next.
class Credentials : public ::testing::Test {
 protected:
  // Makes the read-only check for WS-1 succeed by default; tests that need other workspaces or
  // failing answers script them in their own bodies.
  Credentials() { svc.Script("GET", "/workspaces/WS-1/apps", FakeResponse::Json(200, R"({"apps":[]})")); }

  // Adds the fake service's address to whatever environment the caller passes, so every run sends
  // its management check to the fake service.
  RunResult Run(const std::vector<std::string>& args, RunOptions o = {}) {
    o.env.emplace("KELVRIN_MANAGEMENT_BASE_URL", svc.base_url());
    return sb.Run(ProgramPath("kelvrin"), args, o);
  }
  // FailuresTable compares this with an empty string to show that a failed run wrote nothing.
  std::string ConfigText() { return ReadFile(sb.home() + "/.config/kelvrin/config.toml"); }
  // Stores kKey for WS-1 in the file (the sandbox has no keyring).
  void StoreKey() {
    // --insecure-storage allows the plaintext file the sandbox falls back to, and --with-key reads
    // the key from stdin. ASSERT_EQ returns only from this helper, so after a failure the calling
    // test keeps running.
    auto r = Run({"setup", "credentials", "--store", "--insecure-storage", "--with-key", "--workspace-id", "WS-1"},
                 {.stdin_text = kKey + "\n"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
  }

  // Records every request, so tests can count checks and read the headers that were sent.
  FakeService svc;
  // Provides the home directory, config file and environment for every run.
  Sandbox sb;
};

// A save killed between writing its temporary file and renaming it leaves
// that file, with the key in clear; a later save of the same file removes
// it (and leaves everything else alone).
TEST_F(Credentials, ASaveRemovesTemporaryFilesLeftByAKilledSave) {
  // One file planted before the save, and whether that save is expected to delete it.
  struct Planted {
    std::string path;
    bool removed;
  };
  // The directory holding config.toml.
  const std::string config = sb.home() + "/.config/kelvrin";
  // The directory holding the profiles file.
  const std::string state = sb.home() + "/.kelvrin";
  // Each name expected to be removed has exactly six characters after "tmp-".
  // ".config.toml.tmp-notours" has seven, and notes.txt and the .backup file do not match the
  // temporary-file pattern, so all three must survive.
  const Planted planted[] = {
      {config + "/.config.toml.tmp-q7Zk2P", true},
      {config + "/.config.toml.tmp-000000", true},
      {config + "/.config.toml.tmp-notours", false},
      {config + "/notes.txt", false},
      {state + "/.profiles.json.tmp-Ab3xY9", true},
      {state + "/.profiles.json.backup", false},
  };
  for (const Planted& p : planted) {
    // Every file holds the key in clear, as a killed save would leave it.
    ASSERT_TRUE(WriteFile(p.path, "api_key = \"" + kKey + "\"\n"));
    // Left a minute ago by the killed save.
    struct timeval minuteAgo[2];
    // utimes takes the access time and then the modification time; both are set to now minus 60
    // seconds.
    gettimeofday(&minuteAgo[0], nullptr);
    minuteAgo[0].tv_sec -= 60;
    minuteAgo[1] = minuteAgo[0];
    ASSERT_EQ(utimes(p.path.c_str(), minuteAgo), 0) << p.path;
  }
  // StoreKey saves the config file, and the profile save then writes into the state directory, so
  // both directories see a later save.
  StoreKey();
  auto r = Run({"profile", "save", "nightly", "--timeout", "2m"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // A file must still exist exactly when it was not expected to be removed.
  for (const Planted& p : planted) EXPECT_EQ(testing::FileExists(p.path), !p.removed) << p.path;
}

// Surrounding spaces on both the workspace ID and the key must be trimmed: the JSON reports "WS-1"
// and the header carries exactly kKey.
TEST_F(Credentials, StoreWithKeyFromStdin) {
  auto r = Run({"setup", "credentials", "--store", "--insecure-storage", "--with-key", "--workspace-id", " WS-1 ", "--json"},
               {.stdin_text = "  " + kKey + "  \n"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["configured"], true);
  EXPECT_EQ(j["verified"], true);
  EXPECT_EQ(j["workspace_id"], "WS-1");
  EXPECT_EQ(j["key"], kMasked);
  // With no keyring, the key goes into a file restricted to the owner, and the answer says so.
  EXPECT_EQ(j["storage"], "config file (0600) \u2014 no OS keyring available");
  EXPECT_EQ(j["config"], sb.home() + "/.config/kelvrin/config.toml");
  EXPECT_TRUE(j.contains("next") && j.contains("revoke"));
  // Only the masked key may reach stdout.
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  // Apart from the fake-host notice, a successful run writes nothing to stderr.
  EXPECT_EQ(WithoutHostWarning(r.err), "");

  // One read-only check with exactly the typed key.
  auto reqs = svc.Requests("GET", "/workspaces/WS-1/apps");
  // Verification is a single GET per store, and it is sent with no query string.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), kKey);
  EXPECT_EQ(reqs[0].query, "");

  std::string text = ConfigText();
  // --insecure-storage puts the key itself into the TOML file.
  EXPECT_NE(text.find(kKey), std::string::npos);
  EXPECT_NE(text.find("WS-1"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((sb.home() + "/.config/kelvrin/config.toml").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A value without the kvrwk_ prefix is still stored (exit 0) but draws a warning. Its mask takes
// the first six and last four characters: "app_token_value_1234" becomes "app_to…1234".
TEST_F(Credentials, TextAnswerAndWarnings) {
  auto r = Run({"setup", "credentials", "--store", "--insecure-storage", "--key", "app_token_value_1234",
                "--workspace-id", "WS-1"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(WithoutHostWarning(r.err),
            "note: --key puts the key in shell history and process lists; prefer --with-key (stdin) or the hidden "
            "prompt\n"
            "warning: Workspace API keys start with \"kvrwk_\"; this value (app_to\u20261234) does not \u2014 is it the "
            "App Token or S2S token by mistake?\n");
  // On success the text answer has five lines: the result, the storage used, the config path, how
  // to revoke the key, and what to do next.
  EXPECT_EQ(r.out, "Credentials stored for workspace WS-1 (key app_to\u20261234).\n"
                   "  Stored in: config file (0600) \u2014 no OS keyring available\n"
                   "  Config:    " + sb.home() + "/.config/kelvrin/config.toml\n"
                   "  Revoke or rotate any time: Dashboard \u2192 Company \u2192 API Keys, then run this command again.\n"
                   "Next: with user authorization, use sanitized management-apps list/get to discover apps, then "
                   "confirm the exact app and review changes one question at a time.\n");
}

// Each failing invocation must return its exit code and error text, print nothing to stdout and
// leave the config file empty. In these cases, 2 marks usage errors, 4 marks a failed check and 10
// marks storage refused.
TEST_F(Credentials, FailuresTable) {
  svc.Script("GET", "/workspaces/WS-401/apps", FakeResponse::Json(401, "{}"));
  // "a/b" reaches the service percent-encoded as a%2Fb.
  svc.Script("GET", "/workspaces/a%2Fb/apps", FakeResponse::Json(404, "{}"));
  svc.Script("GET", "/workspaces/WS-409/apps", FakeResponse::Json(409, "{}"));
  // Argument list, stdin text, expected exit code, and the expected start of stderr.
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int exit_code;
    std::string err_prefix;
  };
  // The early cases in order: no --store consent; no key source while stdin is not a terminal; no
  // workspace ID; a key of blanks only, which trimming turns into an empty key; and empty stdin,
  // which fails the read itself.
  Case cases[] = {
      {{"setup", "credentials"}, "", 2, "Error: credential storage requires explicit --store consent; "},
      {{"setup", "credentials", "--store", "--workspace-id", "WS-1"}, "", 2, "Error: stdin is not a terminal; "},
      {{"setup", "credentials", "--store", "--with-key"}, kKey + "\n", 2,
       "Error: --workspace-id is required: the Workspace ID is shown next to the key in the Company \u2192 API Keys "
       "dialog\n"},
      {{"setup", "credentials", "--store", "--with-key", "--workspace-id", "WS-1"}, "   \n", 2,
       "Error: no key entered\n"},
      {{"setup", "credentials", "--store", "--with-key", "--workspace-id", "WS-1"}, "", 2,
       "Error: --with-key: reading the key from stdin: "},
      // The keyring is off in the sandbox: no plaintext without consent.
      {{"setup", "credentials", "--store", "--with-key", "--workspace-id", "WS-1"}, kKey + "\n", 10,
       "Error: saving credentials: OS credential storage unavailable; no plaintext fallback is permitted\n"},
      {{"setup", "credentials", "--store", "--with-key", "--workspace-id", "WS-401", "--insecure-storage"}, kKey + "\n",
       4, "Error: could not verify the key against workspace WS-401: GET /workspaces/WS-401/apps returned HTTP 401: "},
      // A failed check never becomes a no-op, and prints no JSON envelope.
      {{"setup", "credentials", "--store", "--with-key", "--workspace-id", "WS-409", "--insecure-storage",
        "--idempotent", "--json"},
       kKey + "\n", 4, "Error: could not verify the key against workspace WS-409: GET /workspaces/WS-409/apps returned HTTP 409: "},
      // The Workspace ID is one escaped path segment.
      {{"setup", "credentials", "--store", "--with-key", "--workspace-id", "a/b", "--insecure-storage"}, kKey + "\n",
       4, "Error: could not verify the key against workspace a/b: "},
      // A dot segment would leave it: refused before the key is checked.
      {{"setup", "credentials", "--store", "--with-key", "--workspace-id", "..", "--insecure-storage"}, kKey + "\n",
       2, "Error: workspace-id cannot be \".\" or \"..\": the value would not stay one path segment\n"},
      {{"setup", "credentials", "--store", "extra"}, "", 2, "Error: unknown command \"extra\""},
  };
  for (const auto& c : cases) {
    RunOptions o;
    // A case gets explicit stdin when it has text, or when its last argument is "--with-key" or
    // "WS-1". That gives empty stdin to the two cases that end in WS-1 without text; all other
    // cases keep the default RunOptions stdin.
    if (!c.stdin_text.empty() || c.args.back() == "--with-key" || c.args.back() == "WS-1") o.stdin_text = c.stdin_text;
    auto r = Run(c.args, o);
    // The last argument is streamed to identify which case failed.
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << r.Describe();
    // Only a prefix is compared, because some messages go on with text from the OS or the server.
    EXPECT_EQ(WithoutHostWarning(r.err).substr(0, c.err_prefix.size()), c.err_prefix) << r.Describe();
    EXPECT_EQ(r.out, "") << r.Describe();
    // The sandbox is shared across iterations, so a write by any case would also show up in every
    // later one.
    EXPECT_EQ(ConfigText(), "") << "nothing may be stored";
  }
  // The "a/b" case sent its check once, as one encoded segment; the ".." case was refused before
  // sending anything.
  EXPECT_EQ(svc.Requests("GET", "/workspaces/a%2Fb/apps").size(), 1u);
}

TEST_F(Credentials, NoVerifyDryRunAndEnvironment) {
  // --no-verify stores without any request.
  auto r = Run({"setup", "credentials", "--store", "--insecure-storage", "--no-verify", "--with-key",
                "--workspace-id", "WS-9", "--json"},
               {.stdin_text = kKey});
  // Stdin without a trailing newline is accepted.
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(nlohmann::json::parse(r.out)["verified"], false);
  // With --no-verify, no request of any kind reaches the service.
  EXPECT_EQ(svc.Requests().size(), 0u);

  // Already stored, not a terminal: nothing changes.
  r = Run({"setup", "credentials", "--store"});
  // Without a terminal, the run cannot ask whether to replace the stored credentials, so it exits
  // 0 and keeps them.
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "Credentials already stored (workspace WS-9). Use --force to replace them, or kelvrin setup "
            "clear-credentials.\n");
  r = Run({"setup", "credentials", "--store", "--json"});
  auto j = nlohmann::json::parse(r.out);
  // Stored credentials report the combined source label, not one specific store.
  EXPECT_EQ(j["source"], "keyring/config");
  EXPECT_EQ(j["workspace_id"], "WS-9");

  // --dry-run does not apply: the check is sent and the key saved.
  r = Run({"setup", "credentials", "--store", "--insecure-storage", "--force", "--dry-run", "--with-key",
           "--workspace-id", "WS-1"},
          {.stdin_text = kKey + "\n"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Earlier runs in this test used --no-verify with WS-9, so this single WS-1 request comes from
  // the --dry-run run.
  EXPECT_EQ(svc.Requests("GET", "/workspaces/WS-1/apps").size(), 1u);
  // The quotes show the workspace ID was written as a TOML string.
  EXPECT_NE(ConfigText().find("\"WS-1\""), std::string::npos);

  // A key in the environment wins; nothing is stored, even with --force.
  std::string before = ConfigText();
  // The environment key is masked like a stored one: "kvrwk_fromenv_9999" becomes "kvrwk_…9999".
  // The extra line appears because KELVRIN_WORKSPACE_ID is not set.
  r = Run({"setup", "credentials", "--store", "--force"}, {.env = {{"KELVRIN_API_KEY", "kvrwk_fromenv_9999"}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "KELVRIN_API_KEY is set in the environment (kvrwk_\u20269999) and takes precedence \u2014 nothing to store.\n"
            "  Also set KELVRIN_WORKSPACE_ID (the Workspace ID from the key-creation dialog).\n");
  r = Run({"setup", "credentials", "--store", "--json"},
          {.env = {{"KELVRIN_API_KEY", "kvrwk_fromenv_9999"}, {"KELVRIN_WORKSPACE_ID", "WS-E"}}});
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["source"], "env:KELVRIN_API_KEY");
  EXPECT_EQ(j["workspace_id"], "WS-E");
  EXPECT_EQ(ConfigText(), before);
  // With --key it goes on and checks the typed key, not the environment's.
  svc.ClearRequests();
  r = Run({"setup", "credentials", "--store", "--insecure-storage", "--key", kKey, "--workspace-id", "WS-1"},
          {.env = {{"KELVRIN_API_KEY", "kvrwk_fromenv_9999"}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto reqs = svc.Requests("GET", "/workspaces/WS-1/apps");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), kKey);
}

TEST_F(Credentials, StatusTable) {
  // Nothing configured.
  auto r = Run({"setup", "status", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["configured"], false);
  EXPECT_EQ(j["source"], "");
  EXPECT_TRUE(j.contains("next"));
  EXPECT_FALSE(j.contains("key"));
  EXPECT_FALSE(j.contains("stored_credentials_shadowed"));
  r = Run({"setup", "status"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "Error: no credentials configured\n");
  // 23 is the length of "No credentials stored. "; the guidance text after it is not compared.
  EXPECT_EQ(r.out.substr(0, 23), "No credentials stored. ");
  r = Run({"setup", "status", "extra"});
  // An extra positional argument is a usage error.
  EXPECT_EQ(r.exit_code, 2);

  // Only the environment.
  r = Run({"setup", "status"}, {.env = {{"KELVRIN_API_KEY", "kvrwk_fromenv_9999"}, {"KELVRIN_WORKSPACE_ID", "WS-E"}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "Workspace:  WS-E\nKey:        kvrwk_\u20269999 (env:KELVRIN_API_KEY)\nConfig:     " + sb.home() +
                       "/.config/kelvrin/config.toml\n");

  // Stored, then shadowed by the environment.
  StoreKey();
  r = Run({"setup", "status"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "Workspace:  WS-1\nKey:        " + kMasked + " (config)\nConfig:     " + sb.home() +
                       "/.config/kelvrin/config.toml\n");
  // whoami is a deprecated alias that reports extra fields: whether stored credentials are
  // shadowed, whether an App Token is available, and the order of precedence, with the environment
  // first.
  r = Run({"whoami", "--json"}, {.env = {{"KELVRIN_API_KEY", "kvrwk_fromenv_9999"}, {"KELVRIN_APP_TOKEN", "t"}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["stored_credentials_shadowed"], true);
  EXPECT_EQ(j["key"], "kvrwk_\u20269999");
  EXPECT_EQ(j["app_token_cached"], true);
  EXPECT_EQ(j["precedence"], (nlohmann::json{"env:KELVRIN_API_KEY + KELVRIN_WORKSPACE_ID", "stored (keyring/config)"}));
  EXPECT_EQ(r.err, "Command \"whoami\" is deprecated, use `kelvrin setup status`\n");
  r = Run({"setup", "status"}, {.env = {{"KELVRIN_API_KEY", "kvrwk_fromenv_9999"}}});
  EXPECT_NE(r.out.find("\nNote:       stored credentials are shadowed by KELVRIN_API_KEY in the environment; unset it "
                       "to use them\n"),
            std::string::npos)
      << r.out;
  // Even while the stored key is shadowed, it is never printed.
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
}

TEST_F(Credentials, ClearSetTokenAndAliases) {
  StoreKey();
  // The token has surrounding spaces and is given on the command line; unlike a Workspace key, it
  // has no file fallback, so the run exits 10.
  auto r = Run({"setup", "set-token", "  tok with spaces  ", "--json"});
  // No keyring in the sandbox and no plaintext fallback for App Tokens.
  EXPECT_EQ(r.exit_code, 10) << r.Describe();
  EXPECT_EQ(r.err, "Error: saving token: OS credential storage unavailable; no plaintext fallback is permitted\n");
  // Both a missing token and an extra argument exit 1, not 2.
  EXPECT_EQ(Run({"setup", "set-token"}).exit_code, 1);
  EXPECT_EQ(Run({"setup", "set-token", "a", "b"}).exit_code, 1);

  // The logout alias clears the stored credentials and notes any token that is still set in the
  // environment.
  r = Run({"logout"}, {.env = {{"KELVRIN_S2S_TOKEN", "s2s"}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "Config cleared. Note: KELVRIN_S2S_TOKEN env var is still set.\n");
  EXPECT_EQ(r.err, "Command \"logout\" is deprecated, use `kelvrin setup clear-credentials`\n");
  EXPECT_EQ(ConfigText().find(kKey), std::string::npos);
  // After the clear, status is back to its unconfigured exit 4.
  EXPECT_EQ(Run({"setup", "status"}).exit_code, 4);

  // Clearing when nothing is stored still succeeds; --quiet suppresses the message.
  r = Run({"setup", "clear-credentials", "--quiet"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  r = Run({"setup", "clear-credentials"});
  EXPECT_EQ(r.out, "Credentials cleared.\n");
  // Only KELVRIN_APP_TOKEN is named in the note, even though KELVRIN_API_KEY is also set.
  r = Run({"setup", "clear-credentials", "--json"}, {.env = {{"KELVRIN_APP_TOKEN", "x"}, {"KELVRIN_API_KEY", "y"}}});
  EXPECT_EQ(nlohmann::json::parse(r.out),
            (nlohmann::json{{"cleared", true}, {"method", "native"}, {"note", "KELVRIN_APP_TOKEN env var is still set"}}));

  // login is setup credentials under another name.
  r = Run({"login", "--store", "--insecure-storage", "--with-token", "--workspace-id", "WS-1"}, {.stdin_text = kKey});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err.substr(0, 62), "Command \"login\" is deprecated, use `kelvrin setup credentials`");
  EXPECT_NE(ConfigText().find(kKey), std::string::npos);
}

TEST_F(Credentials, LegacyAuthGroup) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string out;  // exact, or a JSON document compared as JSON when it starts with {
  };
  // Every auth answer reports this config path, whether or not the file exists.
  std::string cfgPath = sb.home() + "/.config/kelvrin/config.toml";
  // Cases in order: nothing set (JSON and --quiet, both exit 4); an S2S token, where the stray
  // argument is ignored; an App Token; and doctor with an API key in the environment, which counts
  // as ready.
  Case cases[] = {
      {{"auth", "status", "--json"}, {}, 4,
       nlohmann::json{{"authenticated", false}, {"verified", false}, {"source", ""}, {"config", cfgPath}}.dump()},
      {{"auth", "status", "--quiet"}, {}, 4, ""},
      {{"auth", "status", "ignored-arg"}, {{"KELVRIN_S2S_TOKEN", "s"}}, 0,
       "Credentials present (not verified)\n  Source: env:KELVRIN_S2S_TOKEN\n  Config: " + cfgPath + "\n"},
      {{"auth", "status", "--json"}, {{"KELVRIN_APP_TOKEN", "t"}}, 0,
       nlohmann::json{{"authenticated", true}, {"verified", false}, {"source", "env:KELVRIN_APP_TOKEN"}, {"config", cfgPath}}
           .dump()},
      {{"auth", "doctor"}, {{"KELVRIN_API_KEY", "k"}}, 0,
       nlohmann::json{{"native_authenticated", true}, {"ready", true}}.dump()},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, {.env = c.env});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    // Documents built with dump() start with '{' and are compared after parsing, so key order and
    // spacing do not matter.
    if (!c.out.empty() && c.out[0] == '{') {
      EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(c.out)) << r.Describe();
    } else {
      EXPECT_EQ(r.out, c.out) << r.Describe();
    }
  }
  // Not ready: the guidance list, status 0, JSON without --json.
  auto r = Run({"auth", "doctor"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["ready"], false);
  EXPECT_EQ(j["setup"].size(), 4u);
  // Text guidance when not authenticated.
  r = Run({"auth", "status"});
  EXPECT_EQ(r.exit_code, 4);
  // 19 is the length of the heading plus the blank line after it.
  EXPECT_EQ(r.out.substr(0, 19), "Not authenticated\n\n");
  EXPECT_NE(r.out.find("\n  After access is configured, "), std::string::npos);
  // A stored Workspace API key is not a native credential.
  StoreKey();
  EXPECT_EQ(Run({"auth", "status"}).exit_code, 4);
  EXPECT_EQ(nlohmann::json::parse(Run({"auth", "doctor"}).out)["ready"], false);
  EXPECT_EQ(Run({"setup", "status"}).exit_code, 0);
  // The group refuses words that name no subcommand.
  EXPECT_EQ(Run({"auth", "nope"}).exit_code, 2);
}

// The interactive run on a terminal: guidance, the dashboard opener (a
// stand-in on PATH, never the desktop's), the Workspace ID prompt and the
// hidden key prompt.
TEST_F(Credentials, InteractiveTerminal) {
  // The fake xdg-open writes its first argument to opened.txt, so the test can read the address it
  // was given.
  std::string bin = sb.root() + "/fakebin";
  std::string opened = sb.root() + "/opened.txt";
  ASSERT_TRUE(WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + opened + "\n"));
  ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
  RunOptions o;
  // This is set by hand because StartOnTerminal bypasses the fixture's Run helper. PATH puts
  // fakebin first, so the fake opener is found before any system one.
  o.env = {{"KELVRIN_MANAGEMENT_BASE_URL", svc.base_url()}, {"PATH", bin + ":/usr/bin:/bin"}};

  // No --workspace-id is given, so the run asks for the ID first and then for the key.
  auto p = sb.StartOnTerminal(ProgramPath("kelvrin"), {"setup", "credentials", "--store", "--insecure-storage"}, o);
  ASSERT_TRUE(p.WaitForScreen("Workspace ID: ", kWait)) << p.Screen();
  p.TypeLine("WS-1");
  ASSERT_TRUE(p.WaitForScreen("Workspace API Key (kvrwk_\u2026, input hidden): ", kWait)) << p.Screen();
  // Typing starts only after terminal echo is off, so the key is never shown on the screen.
  ASSERT_TRUE(p.WaitForEcho(false, kWait));
  p.TypeLine(kKey);
  auto r = p.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::string screen = PlainText(r.screen);
  EXPECT_NE(screen.find("You need two values from the Kelvrin dashboard (you are already signed in there):\n"
                        "  1. Workspace ID        \u2014 shown in the key-creation dialog (and under Company)\n"
                        "  2. Workspace API Key   \u2014 starts with kvrwk_; shown ONCE when you create it\n"
                        "Create the key at https://dashboard.kelvrin.com  \u2192  Company \u2192 API Keys\n"
                        "Opened the dashboard in your browser (use --no-browser to skip).\n\n"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Credentials stored for workspace WS-1 (key " + kMasked + ")."), std::string::npos) << screen;
  // The typed key is absent from the whole captured screen; only its mask appears.
  EXPECT_EQ(screen.find(kKey), std::string::npos) << "the key was echoed";
  EXPECT_EQ(ReadFile(opened), "https://dashboard.kelvrin.com");
  EXPECT_NE(ConfigText().find(kKey), std::string::npos);

  // Stored already: the replace question; anything but y ends quietly.
  ASSERT_EQ(unlink(opened.c_str()), 0);
  auto q = sb.StartOnTerminal(ProgramPath("kelvrin"),
                              {"setup", "credentials", "--store", "--insecure-storage", "--no-browser"}, o);
  ASSERT_TRUE(q.WaitForScreen("Credentials already stored (workspace WS-1). Replace them? [y/N] ", kWait))
      << q.Screen();
  // Any answer other than y ends the run with exit 0 and nothing more on screen.
  q.TypeLine("no");
  r = q.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(PlainText(r.screen), "Credentials already stored (workspace WS-1). Replace them? [y/N] no\n");

  // " Y" goes on; --no-browser keeps the opener closed.
  auto y = sb.StartOnTerminal(ProgramPath("kelvrin"),
                              {"setup", "credentials", "--store", "--insecure-storage", "--no-browser",
                               "--workspace-id", "WS-1"},
                              o);
  ASSERT_TRUE(y.WaitForScreen("Replace them? [y/N] ", kWait));
  // A leading space and a capital Y still count as yes. With --workspace-id given, the run goes
  // straight to the hidden key prompt.
  y.TypeLine(" Y");
  ASSERT_TRUE(y.WaitForScreen("input hidden): ", kWait)) << y.Screen();
  ASSERT_TRUE(y.WaitForEcho(false, kWait));
  y.TypeLine("kvrwk_replacement_0000");
  r = y.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(PlainText(r.screen).find("Opened the dashboard"), std::string::npos);
  // --no-browser kept the opener from running, so no new record was written.
  EXPECT_FALSE(testing::FileExists(opened));
  EXPECT_NE(ConfigText().find("kvrwk_replacement_0000"), std::string::npos);
}

}  // namespace
}  // namespace kelvrin
