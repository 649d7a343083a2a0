// A managed installation run as a user would: the background check (the
// hidden verb the program starts itself with) against a release server on
// 127.0.0.1 with a manifest signed by a key made for the test, the
// deprecation notice, and the removal by `uninstall --confirm`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/selfupdate/selfupdate_testing.h"
#include "tests/support/digest.h"
#include "tests/support/fake_service.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

namespace fs = std::filesystem;
using selfupdate::autoUpdateConfig;
using selfupdate::testing::Envelope;
using selfupdate::testing::MakeTarGz;
using selfupdate::testing::MetadataBytes;
using selfupdate::testing::TestKey;
using testing::FakeResponse;
using testing::FakeService;
using testing::FileExists;
using testing::Lexists;
using testing::LinkTarget;
using testing::ProgramPath;
using testing::ReadFile;
using testing::RunOptions;
using testing::Sandbox;
using testing::Sha256Hex;
using testing::WriteFile;

class ManagedInstall : public ::testing::Test {
 protected:
  ManagedInstall() {
    c_ = {svc_.base_url(), svc_.url("/m/manifest.json"), sb_.home() + "/.kelvrin-install",
          sb_.home() + "/.local/bin", sb_.home() + "/.kelvrin/skills", "e2e-owner"};
    program_ = ReadFile(ProgramPath("kelvrin-update-testbuild"));
    // What an installer leaves: version 2.0.1, its metadata, the launcher
    // and the launcher's sidecar.
    std::string v1 = VersionDir("kelvrin", "2.0.1");
    EXPECT_TRUE(WriteFile(v1 + "/kelvrin", program_));
    chmod((v1 + "/kelvrin").c_str(), 0755);
    EXPECT_TRUE(WriteFile(v1 + "/.kelvrin-update", MetadataBytes(c_)));
    EXPECT_TRUE(WriteFile(Launcher("kelvrin") + ".kelvrin-update", MetadataBytes(c_)));
    EXPECT_EQ(symlink((v1 + "/kelvrin").c_str(), Launcher("kelvrin").c_str()), 0);
    fs::create_directories(sb_.home() + "/.claude");

    artifact_ = MakeTarGz({{"kelvrin", '0', program_, 0755},
                           {"skills/kelvrin-skill/SKILL.md", '0', "# kelvrin skill\n"},
                           {"skills/kelvrin-skill/.kelvrin-owner", '0', "e2e-owner\n"}});
    svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, artifact_));
  }

  std::string VersionDir(const std::string& name, const std::string& v) const {
    return c_.installRoot + "/clis/" + name + "/versions/" + v;
  }
  std::string Launcher(const std::string& name) const { return c_.launcherDir + "/" + name; }
  std::string State() const { return c_.installRoot + "/.kelvrin-state/e2e-owner"; }

  std::string Manifest(const std::string& binary = "kelvrin", const std::string& version = "2.1.0") const {
    return R"({"version":")" + version + R"(","binaryName":")" + binary +
           R"(","skillName":"kelvrin-skill","deprecationMessage":"  kelvrin 2 is retired soon.\tSee docs.\n","artifacts":[)"
           R"({"platform":"darwin-arm64","url":"/nope","sha256":")" + std::string(64, '0') + R"("},)"
           R"({"platform":"linux-x64","url":"../files/kelvrin-2.1.0.tar.gz","sha256":")" + Sha256Hex(artifact_) +
           R"("}]})";
  }
  void Serve(const TestKey& key, const std::string& payload) {
    svc_.Script("GET", "/m/manifest.json", FakeResponse::Json(200, Envelope(key, payload)));
  }

  testing::RunResult Run(const std::string& name, std::vector<std::string> args, bool background_off = true,
                         std::map<std::string, std::string> extra = {}) {
    RunOptions opts;
    opts.env = {{"KELVRIN_TEST_AUTO_UPDATE_VERSION", "2.0.1"},
                {"KELVRIN_TEST_AUTO_UPDATE_PUBLIC_KEY", key_.public_b64}};
    // Ordinary commands would start the check in the background; these
    // tests run it in the foreground through its hidden verb instead.
    if (background_off) opts.env["KELVRIN_NO_AUTO_UPDATE"] = "1";
    for (auto& [k, v] : extra) opts.env[k] = v;
    return sb_.Run(Launcher(name), args, opts);
  }
  testing::RunResult Check(std::map<std::string, std::string> extra = {}) {
    return Run("kelvrin", {"__kelvrin_check_update"}, false, std::move(extra));
  }

  FakeService svc_;
  Sandbox sb_;
  TestKey key_;
  autoUpdateConfig c_;
  std::string program_, artifact_;
};

TEST_F(ManagedInstall, BackgroundCheckInstallsNotifiesAndUninstallRemoves) {
  Serve(key_, Manifest());
  auto check = Check();
  EXPECT_EQ(check.exit_code, 0) << check.Describe();
  EXPECT_EQ(check.out + check.err, "");

  std::string v2 = VersionDir("kelvrin", "2.1.0");
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), v2 + "/kelvrin");
  struct stat st {};
  ASSERT_EQ(stat(v2.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(LinkTarget(c_.skillsDir + "/kelvrin-skill"), v2 + "/skills/kelvrin-skill");
  EXPECT_EQ(ReadFile(sb_.home() + "/.claude/skills/kelvrin-skill/SKILL.md"), "# kelvrin skill\n");
  EXPECT_TRUE(FileExists(State() + "/last-update-check"));
  EXPECT_FALSE(Lexists(State() + "/update.lock"));
  EXPECT_EQ(ReadFile(State() + "/deprecation-message"), "kelvrin 2 is retired soon.\tSee docs.");
  EXPECT_TRUE(FileExists(VersionDir("kelvrin", "2.0.1") + "/kelvrin")) << "the old version stays";

  // The new version, run through the launcher, finds its installation.
  auto version = Run("kelvrin", {"version"});
  EXPECT_EQ(version.exit_code, 0) << version.Describe();
  EXPECT_EQ(version.err, "Warning: kelvrin is deprecated.\nkelvrin 2 is retired soon.\tSee docs.\n");
  EXPECT_EQ(version.out.rfind("kelvrin 2.0.1", 0), 0u) << version.out;
  auto failing = Run("kelvrin", {"nope"});
  EXPECT_EQ(failing.exit_code, 2);
  EXPECT_EQ(failing.err.rfind("Warning: kelvrin is deprecated.\n", 0), 0u) << failing.err;
  auto hidden = Run("kelvrin", {"__kelvrin_uninstall"});
  EXPECT_EQ(hidden.exit_code, 0);
  EXPECT_EQ(hidden.err, "") << "hidden verbs print no notice";

  // Not due again for four hours.
  size_t fetched = svc_.Count("GET", "/m/manifest.json");
  EXPECT_EQ(Check().exit_code, 0);
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), fetched);

  ASSERT_TRUE(WriteFile(sb_.config_home() + "/kelvrin/config.toml", "base_url = \"https://x\"\n"));
  // Left by a save killed before its rename, holding a key in clear.
  ASSERT_TRUE(WriteFile(sb_.config_home() + "/kelvrin/.config.toml.tmp-K1lled", "api_key = \"kvrwk_x\"\n"));
  auto un = Run("kelvrin", {"uninstall", "--confirm"});
  EXPECT_EQ(un.exit_code, 0) << un.Describe();
  EXPECT_EQ(un.out, "kelvrin has been uninstalled.\n");
  EXPECT_FALSE(Lexists(Launcher("kelvrin")));
  EXPECT_FALSE(Lexists(Launcher("kelvrin") + ".kelvrin-update"));
  EXPECT_FALSE(Lexists(c_.installRoot + "/clis/kelvrin"));
  EXPECT_FALSE(Lexists(State()));
  EXPECT_FALSE(Lexists(c_.skillsDir + "/kelvrin-skill"));
  EXPECT_FALSE(Lexists(sb_.home() + "/.claude/skills/kelvrin-skill"));
  EXPECT_FALSE(Lexists(sb_.config_home() + "/kelvrin/config.toml"));
  EXPECT_FALSE(Lexists(sb_.config_home() + "/kelvrin")) << "its folder goes with the leftovers";
}

TEST_F(ManagedInstall, UntrustedManifestChangesNothing) {
  TestKey stranger;
  Serve(stranger, Manifest());
  auto check = Check();
  EXPECT_EQ(check.exit_code, 0) << check.Describe();
  EXPECT_EQ(check.out + check.err, "");
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", "2.0.1") + "/kelvrin");
  EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 0u);
  EXPECT_FALSE(Lexists(VersionDir("kelvrin", "2.1.0")));
  EXPECT_FALSE(Lexists(State() + "/deprecation-message"));
  EXPECT_TRUE(FileExists(State() + "/last-update-check")) << "a failed check waits for the next interval";
  EXPECT_FALSE(Lexists(State() + "/update.lock"));
}

TEST_F(ManagedInstall, TamperedArtifactIsNotInstalled) {
  Serve(key_, Manifest());
  svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, MakeTarGz({{"kelvrin", '0', "evil"}})));
  EXPECT_EQ(Check().exit_code, 0);
  EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 1u);
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", "2.0.1") + "/kelvrin");
  EXPECT_FALSE(Lexists(VersionDir("kelvrin", "2.1.0")));
  for (const auto& e : fs::directory_iterator(State())) {
    EXPECT_EQ(e.path().filename().string().rfind(".download-", 0), std::string::npos) << e.path();
  }
}

TEST_F(ManagedInstall, SwitchedOffOnlyByExactlyOne) {
  Serve(key_, Manifest("kelvrin", "2.0.1"));  // nothing newer
  EXPECT_EQ(Check({{"KELVRIN_NO_AUTO_UPDATE", "1"}}).exit_code, 0);
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), 0u);
  EXPECT_EQ(Check({{"KELVRIN_NO_AUTO_UPDATE", "true"}}).exit_code, 0);
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), 1u);
  EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 0u);
  // The manifest's message is cached even when nothing is installed.
  EXPECT_EQ(ReadFile(State() + "/deprecation-message"), "kelvrin 2 is retired soon.\tSee docs.");
}

TEST_F(ManagedInstall, OccupiedNewNameBlocksBeforeDownload) {
  Serve(key_, Manifest("kelvrin-next"));
  ASSERT_TRUE(WriteFile(Launcher("kelvrin-next"), "someone else's program"));
  EXPECT_EQ(Check().exit_code, 0);
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), 1u);
  EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 0u);
  EXPECT_EQ(ReadFile(Launcher("kelvrin-next")), "someone else's program");
  EXPECT_TRUE(Lexists(Launcher("kelvrin")));
}

TEST_F(ManagedInstall, RenameMovesTheInstallationAndRemovesOldData) {
  artifact_ = MakeTarGz({{"kelvrin-next", '0', program_, 0755},
                         {"skills/kelvrin-skill/SKILL.md", '0', "# kelvrin skill\n"},
                         {"skills/kelvrin-skill/.kelvrin-owner", '0', "e2e-owner\n"}});
  svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, artifact_));
  Serve(key_, Manifest("kelvrin-next", "1.0.0"));
  ASSERT_TRUE(WriteFile(sb_.config_home() + "/kelvrin/config.toml", "base_url = \"https://x\"\n"));
  EXPECT_EQ(Check().exit_code, 0);
  EXPECT_EQ(LinkTarget(Launcher("kelvrin-next")), VersionDir("kelvrin-next", "1.0.0") + "/kelvrin-next");
  EXPECT_TRUE(FileExists(Launcher("kelvrin-next") + ".kelvrin-update"));
  EXPECT_FALSE(Lexists(Launcher("kelvrin")));
  EXPECT_FALSE(Lexists(Launcher("kelvrin") + ".kelvrin-update"));
  EXPECT_FALSE(Lexists(c_.installRoot + "/clis/kelvrin"));
  EXPECT_FALSE(Lexists(sb_.config_home() + "/kelvrin/config.toml"));
}

TEST_F(ManagedInstall, UninstallRefusesForeignLauncher) {
  ASSERT_EQ(unlink((Launcher("kelvrin") + ".kelvrin-update").c_str()), 0);
  auto un = sb_.Run(VersionDir("kelvrin", "2.0.1") + "/kelvrin", {"uninstall", "--confirm"},
                    {.env = {{"KELVRIN_NO_AUTO_UPDATE", "1"}}});
  EXPECT_EQ(un.exit_code, 1) << un.Describe();
  EXPECT_EQ(un.err, "Error: the installed launcher is not owned by this CLI\n");
  EXPECT_TRUE(Lexists(Launcher("kelvrin")));
  EXPECT_TRUE(FileExists(VersionDir("kelvrin", "2.0.1") + "/kelvrin"));
}

TEST_F(ManagedInstall, UpdateCommandReplacesTheLiveVersionInPlace) {
  std::string archive = MakeTarGz({{"kelvrin", '0', "#!/bin/sh\necho 2.0.2\n", 0755}});
  const std::string asset = "kelvrin_2.0.2_linux_amd64.tar.gz";
  svc_.Script("GET", "/dl/" + asset, FakeResponse::Bytes(200, archive));
  svc_.Script("GET", "/dl/checksums.txt", FakeResponse::Text(200, Sha256Hex(archive) + "  " + asset + "\n"));
  svc_.Script("GET", "/api/repos/kelvrin-dev/kelvrin-cli/releases/latest",
              FakeResponse::Json(200, R"({"tag_name":"v2.0.2","assets":[{"name":")" + asset +
                                          R"(","browser_download_url":")" + svc_.url("/dl/" + asset) +
                                          R"("},{"name":"checksums.txt","browser_download_url":")" +
                                          svc_.url("/dl/checksums.txt") + R"("}]})"));
  std::string v1 = VersionDir("kelvrin", "2.0.1");
  std::string sidecar = ReadFile(Launcher("kelvrin") + ".kelvrin-update");
  auto r = Run("kelvrin", {"update"}, true, {{"KELVRIN_UPDATE_API_BASE", svc_.url("/api")}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "downloading " + asset + " ...\nupdated to 2.0.2 (" + v1 + "/kelvrin)\n");
  EXPECT_EQ(ReadFile(v1 + "/kelvrin"), "#!/bin/sh\necho 2.0.2\n");
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), v1 + "/kelvrin");
  EXPECT_EQ(ReadFile(Launcher("kelvrin") + ".kelvrin-update"), sidecar);
  EXPECT_EQ(ReadFile(v1 + "/.kelvrin-update"), MetadataBytes(c_));
  EXPECT_FALSE(Lexists(State())) << "update keeps no state";
}

TEST_F(ManagedInstall, HiddenVerbsNeedTheirExactArguments) {
  auto extra = Run("kelvrin", {"__kelvrin_check_update", "x"});
  EXPECT_EQ(extra.exit_code, 2) << extra.Describe();
  EXPECT_NE(extra.err.find("unknown command \"__kelvrin_check_update\""), std::string::npos) << extra.err;
  auto apply = Run("kelvrin", {"__kelvrin_apply_update", "a", "b"});
  EXPECT_EQ(apply.exit_code, 0);
  EXPECT_EQ(apply.out + apply.err, "");
  EXPECT_EQ(svc_.Requests().size(), 0u);
}

}  // namespace
}  // namespace kelvrin
