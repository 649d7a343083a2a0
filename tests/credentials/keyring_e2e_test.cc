// setup credentials with the real OS keyring: a gnome-keyring daemon in a
// private D-Bus session (dbus-run-session), started unlocked inside the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/support/fake_service.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::FakeService;
using testing::ProgramPath;
using testing::ReadFile;
using testing::Sandbox;

constexpr int kDaemonFailed = 97;

bool Have(const char* tool) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (testing::FileExists(std::string(dir) + tool)) return true;
  }
  return false;
}

TEST(CredentialsKeyring, StoredInTheKeyringNotTheFile) {
  if (!Have("dbus-run-session") || !Have("gnome-keyring-daemon") || !Have("secret-tool")) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "gnome-keyring tools are missing";
    GTEST_SKIP() << "no gnome-keyring tools on this machine";
  }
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
  auto r = sb.Run("/usr/bin/dbus-run-session", {"--", "sh", "-c", script, ProgramPath("kelvrin")},
                  {.env = {{"KEY", key},
                           {"KELVRIN_MANAGEMENT_BASE_URL", svc.base_url()},
                           {"XDG_RUNTIME_DIR", sb.root()}},
                   .unset_env = {"KELVRIN_NO_KEYRING"}});
  if (r.exit_code == kDaemonFailed) GTEST_SKIP() << "the keyring daemon could not start here";
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::vector<std::string> parts;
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
  EXPECT_EQ(parts[2], key);
  EXPECT_EQ(parts[3], "gone\n");
  // The file holds the workspace but never the key.
  std::string file = ReadFile(sb.home() + "/.config/kelvrin/config.toml");
  EXPECT_NE(file.find("workspace_uuid"), std::string::npos);
  EXPECT_EQ(file.find(key), std::string::npos);
  EXPECT_EQ(r.out.find(key), r.out.rfind(key)) << "the key appears only in the keyring lookup";
}

}  // namespace
}  // namespace kelvrin
