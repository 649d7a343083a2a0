// setup credentials with the real OS keyring: a gnome-keyring daemon in a
// private D-Bus session (dbus-run-session), started unlocked inside the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::FakeService;
using testing::Process;
using testing::ProgramPath;
using testing::RunOptions;
using testing::ReadFile;
using testing::Sandbox;

// Exit status the shell scripts use when the keyring daemon fails to start, so that case can be
// told apart from a failure of the program.
constexpr int kDaemonFailed = 97;

// Looks only in these three directories, not along PATH.
bool Have(const char* tool) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (testing::FileExists(std::string(dir) + tool)) return true;
  }
  return false;
}

// Only the exact value "true" counts as a CI run.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// In CI, missing tools fail the test; elsewhere the test is skipped. FAIL and GTEST_SKIP return
// from the enclosing function, so the macro must be used directly in the test body.
#define SKIP_WITHOUT_KEYRING_TOOLS()                                                       \
  if (!Have("dbus-run-session") || !Have("gnome-keyring-daemon") || !Have("secret-tool")) { \
    if (InCI()) FAIL() << "gnome-keyring tools are missing";                               \
    GTEST_SKIP() << "no gnome-keyring tools on this machine";                              \
  }

TEST(CredentialsKeyring, StoredInTheKeyringNotTheFile) {
  SKIP_WITHOUT_KEYRING_TOOLS();
  FakeService svc;
  svc.Script("GET", "/workspaces/WS-1/apps", FakeResponse::Json(200, "[]"));
  Sandbox sb;
  const std::string key = "kvrwk_keyring_secret_4242";
  // $0 is the program; every step's output is separated by a marker line.
  const std::string script =
      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 97\n"
      "printf '%s\\n' \"$KEY\" | \"$0\" setup credentials --store --with-key --workspace-id WS-1 --json || exit 1\n"
      "echo @@@\n"
      "\"$0\" setup status --json || exit 2\n"
      "echo @@@\n"
      "secret-tool lookup service kelvrin username api_key\n"
      "echo @@@\n"
      "\"$0\" setup clear-credentials >/dev/null || exit 3\n"
      "secret-tool lookup service kelvrin username api_key || echo gone\n";
  // dbus-run-session gives the script a private session bus, and the program path becomes $0.
  // XDG_RUNTIME_DIR keeps the daemon's files inside the sandbox. KELVRIN_NO_KEYRING is unset so
  // the program tries the keyring.
  auto r = sb.Run("/usr/bin/dbus-run-session", {"--", "sh", "-c", script, ProgramPath("kelvrin")},
                  {.env = {{"KEY", key},
                           {"KELVRIN_MANAGEMENT_BASE_URL", svc.base_url()},
                           {"XDG_RUNTIME_DIR", sb.root()}},
                   .unset_env = {"KELVRIN_NO_KEYRING"}});
  if (r.exit_code == kDaemonFailed) GTEST_SKIP() << "the keyring daemon could not start here";
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::vector<std::string> parts;
  // The script prints three markers between four steps, so "A@@@\nB@@@\nC@@@\nD" yields A, B, C
  // and D; adding 4 skips the marker and its newline.
  for (size_t pos = 0;;) {
    size_t at = r.out.find("@@@\n", pos);
    parts.push_back(r.out.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) break;
    pos = at + 4;
  }
  ASSERT_EQ(parts.size(), 4u) << r.Describe();
  auto stored = nlohmann::json::parse(parts[0]);
  EXPECT_EQ(stored["storage"], "OS keyring");
  auto status = nlohmann::json::parse(parts[1]);
  EXPECT_EQ(status["source"], "keyring");
  EXPECT_EQ(status["key"], "kvrwk_\u20264242");
  // The lookup output matches the key exactly, with no trailing newline.
  EXPECT_EQ(parts[2], key);
  // After clear-credentials, the lookup fails and the script prints "gone".
  EXPECT_EQ(parts[3], "gone\n");
  // The file holds the workspace but never the key.
  std::string file = ReadFile(sb.home() + "/.config/kelvrin/config.toml");
  EXPECT_NE(file.find("workspace_uuid"), std::string::npos);
  EXPECT_EQ(file.find(key), std::string::npos);
  // find and rfind agree only when the key appears at most once in stdout, namely in the single
  // lookup.
  EXPECT_EQ(r.out.find(key), r.out.rfind(key)) << "the key appears only in the keyring lookup";
}

// Credential commands started together, each reporting success, keep every
// secret they stored: twenty rounds, from cleared credentials, of six
// `setup credentials --store` (each with its own key and workspace) and six
// `setup set-token` at once. After each round both keyring entries are
// there, the key beside its own workspace in the file. The test program runs
// itself inside the keyring's D-Bus session for the inner test below.
TEST(CredentialsKeyring, SimultaneousCredentialCommandsKeepBothSecretsPaired) {
  SKIP_WITHOUT_KEYRING_TOOLS();
  Sandbox sb;
  // The test binary re-runs itself inside the bus to run the disabled test below.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string script =
      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 97\n"
      "exec \"$0\" --gtest_also_run_disabled_tests "
      "--gtest_filter=DISABLED_KeyringSession.SimultaneousCredentialCommands\n";
  // The inner run receives the directory of the program under test. The ten-minute limit covers
  // all twenty rounds.
  auto r = sb.Run("/usr/bin/dbus-run-session", {"--", "sh", "-c", script, self},
                  {.env = {{"XDG_RUNTIME_DIR", sb.root()},
                           {"KELVRIN_BIN_DIR", std::filesystem::path(ProgramPath("kelvrin")).parent_path().string()}},
                   .unset_env = {"KELVRIN_NO_KEYRING"},
                   .timeout = std::chrono::minutes(10)});
  if (r.exit_code == kDaemonFailed) {
    if (InCI()) FAIL() << "the keyring daemon could not start:\n" << r.Describe();
    GTEST_SKIP() << "the keyring daemon could not start here";
  }
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // Checks that exactly one test passed, so a filter that matched nothing cannot count as success.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.Describe();
}

// The DISABLED_ prefix keeps this test out of normal runs; only the outer test starts it, inside
// the keyring session.
TEST(DISABLED_KeyringSession, SimultaneousCredentialCommands) {
  Sandbox sb;
  const std::string kelvrin = ProgramPath("kelvrin");
  // Inheriting DBUS_SESSION_BUS_ADDRESS lets each child reach the private bus, which holds the
  // daemon.
  const RunOptions keyring{.unset_env = {"KELVRIN_NO_KEYRING"}, .inherit_env = {"DBUS_SESSION_BUS_ADDRESS"}};
  // Returns the stored secret, or "(none)" when secret-tool exits nonzero.
  auto lookup = [&](const std::string& account) {
    auto r = sb.Run("/usr/bin/secret-tool", {"lookup", "service", "kelvrin", "username", account}, keyring);
    return r.exit_code == 0 ? r.out : "(none)";
  };
  constexpr int kRounds = 20, kEach = 6;
  // Captures the round and index from a workspace ID such as "WS-7-2".
  const std::regex workspace_line("workspace_uuid = \"WS-([0-9]+)-([0-9]+)\"");
  // Stops after the first round that records a failure.
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    auto cleared = sb.Run(kelvrin, {"setup", "clear-credentials"}, keyring);
    ASSERT_EQ(cleared.exit_code, 0) << cleared.Describe();
    ASSERT_EQ(lookup("api_key"), "(none)");
    ASSERT_EQ(lookup("app_token"), "(none)");

    std::vector<Process> started;
    // Twelve processes start together in each round, six stores and six set-token runs, each
    // tagged with "round-index", for example "3-5".
    for (int i = 0; i < kEach; ++i) {
      const std::string tag = std::to_string(round) + "-" + std::to_string(i);
      RunOptions store = keyring;
      store.stdin_text = "kvrwk_race_" + tag + "\n";
      started.push_back(sb.Start(kelvrin,
                                 {"setup", "credentials", "--store", "--no-verify", "--with-key", "--workspace-id",
                                  "WS-" + tag},
                                 store));
      started.push_back(sb.Start(kelvrin, {"setup", "set-token", "kvrat_race_" + tag}, keyring));
    }
    for (Process& p : started) {
      auto r = p.Wait();
      EXPECT_EQ(r.exit_code, 0) << "round " << round << "\n" << r.Describe();
    }

    // Both entries are there, and the key is the one of the workspace the
    // file names.
    const std::string file = ReadFile(sb.home() + "/.config/kelvrin/config.toml");
    std::smatch ws;
    // Whichever store finished last, its key must match its own workspace: if the file names
    // WS-7-2, the keyring must hold kvrwk_race_7-2.
    ASSERT_TRUE(std::regex_search(file, ws, workspace_line)) << file;
    // The first capture proves the file was written in this round.
    EXPECT_EQ(ws[1].str(), std::to_string(round)) << file;
    EXPECT_EQ(lookup("api_key"), "kvrwk_race_" + ws[1].str() + "-" + ws[2].str()) << "round " << round << "\n" << file;
    const std::string token = lookup("app_token");
    EXPECT_TRUE(token.starts_with("kvrat_race_" + std::to_string(round) + "-")) << "round " << round << ": " << token;
    // The file must record keyring storage and must contain neither kind of secret.
    EXPECT_NE(file.find("credential_storage = \"keyring\""), std::string::npos) << file;
    EXPECT_EQ(file.find("kvrwk_race_"), std::string::npos) << file;
    EXPECT_EQ(file.find("kvrat_race_"), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace kelvrin
