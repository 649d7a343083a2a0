// The Secret Service keyring against a real gnome-keyring daemon. The outer
// test starts a private D-Bus session with an unlocked keyring and runs this
// same test program inside it, limited to the inner tests below (disabled in
// ordinary runs because they need that session).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/environment.h"
#include "internal/config/config.h"
#include "internal/config/keyring.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::config {
namespace {

namespace fs = std::filesystem;
using kelvrin::testing::ReadFile;

constexpr int kDaemonFailed = 97;

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command and gives its standard output and exit status.
std::pair<std::string, int> RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

TEST(KeyringDaemon, SecretServiceRoundTrip) {
  if (RunShell("command -v dbus-run-session && command -v gnome-keyring-daemon && "
          "command -v secret-tool")
          .second != 0) {
    if (InCI()) FAIL() << "dbus-run-session, gnome-keyring-daemon or secret-tool is missing";
    GTEST_SKIP() << "no gnome-keyring tools on this machine";
  }
  char tmpl[] = "/tmp/kelvrin-keyring-XXXXXX";
  fs::path home = mkdtemp(tmpl);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string inner =
      "echo -n kelvrin-test | gnome-keyring-daemon --unlock --components=secrets "
      ">/dev/null 2>&1 || exit " +
      std::to_string(kDaemonFailed) +
      "; exec \"$0\" --gtest_also_run_disabled_tests "
      "--gtest_filter='DISABLED_KeyringDaemonInner.*'";
  std::string cmd = "cd " + ShellQuote(home.string()) + " && env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u KELVRIN_NO_KEYRING HOME=" +
                    ShellQuote(home.string()) + " XDG_DATA_HOME=" +
                    ShellQuote((home / ".local/share").string()) +
                    " XDG_RUNTIME_DIR=" + ShellQuote(home.string()) +
                    " timeout 120 dbus-run-session -- sh -c " +
                    ShellQuote(inner) + " " + ShellQuote(self) + " 2>&1";
  auto [out, status] = RunShell(cmd);
  // The daemon may still be removing its own files there as it ends: a
  // file gone under the walk is no failure, and the walk goes again.
  std::error_code ec;
  for (int i = 0; i < 100 && fs::exists(home, ec); ++i) fs::remove_all(home, ec);
  if (status == kDaemonFailed) {
    if (InCI()) FAIL() << "gnome-keyring-daemon did not start:\n" << out;
    GTEST_SKIP() << "gnome-keyring-daemon did not start:\n" << out;
  }
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 3 tests."), std::string::npos) << out;
}

std::pair<std::string, int> Lookup(const std::string& account) {
  return RunShell("secret-tool lookup service kelvrin username " + ShellQuote(account));
}

class DISABLED_KeyringDaemonInner : public ::testing::Test {
 protected:
  void SetUp() override {
    SetKeyring(nullptr);  // the Secret Service
    // The private home folder the outer test started this process with.
    env_.Set("HOME", base::Environment::FromProcess().Get("HOME"));
  }
  base::Environment env_;
};

TEST_F(DISABLED_KeyringDaemonInner, MissingEntryIsNotAnError) {
  auto got = CurrentKeyring()->Get("kelvrin", "no-such-account");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(CurrentKeyring()->Delete("kelvrin", "no-such-account"));
}

TEST_F(DISABLED_KeyringDaemonInner, SettersStoreSecretsInTheKeyringNotTheFile) {
  auto c = Load("", env_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_FALSE((*c)->SaveProvisionedCredentials("key/with+chars", "app-token-1", "s2s-1", "ws",
                                                "app"));
  EXPECT_EQ(Lookup("api_key"), std::make_pair(std::string("key/with+chars"), 0));
  EXPECT_EQ(Lookup("app_token"), std::make_pair(std::string("app-token-1"), 0));
  EXPECT_EQ(Lookup("s2s_token"), std::make_pair(std::string("s2s-1"), 0));
  std::string text = ReadFile((*c)->Path);
  EXPECT_EQ(text.find("app-token-1"), std::string::npos) << text;
  EXPECT_NE(text.find("credential_storage = \"keyring\""), std::string::npos) << text;

  auto again = Load("", env_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->KelvrinAppToken, "app-token-1");
  EXPECT_EQ((*again)->KelvrinAPIKey, "key/with+chars");

  ASSERT_FALSE((*again)->ClearTokens());
  EXPECT_EQ(Lookup("app_token").first, "");
  EXPECT_NE(Lookup("app_token").second, 0);
}

TEST_F(DISABLED_KeyringDaemonInner, OtherFilesUseAccountsWithTheirPath) {
  fs::path other = fs::absolute("second/config.toml");
  auto c = Load(other.string(), env_);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->SaveCredential("second-token"));
  EXPECT_EQ(Lookup(other.string() + ":app_token"),
            std::make_pair(std::string("second-token"), 0));
  EXPECT_NE(Lookup("app_token").second, 0);
  ASSERT_FALSE(RemoveDefaultData(env_));
  // Entries of other files survive the removal of the default data.
  EXPECT_EQ(Lookup(other.string() + ":app_token").first, "second-token");
}

}  // namespace
}  // namespace kelvrin::config
