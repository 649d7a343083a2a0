// The fixture of the managed-installation tests: an installation of the
// tests' own build at version 2.0.1 in a sandbox, a release server on
// 127.0.0.1 and a manifest signer with a key made for the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/selfupdate/selfupdate_testing.h"
#include "tests/support/digest.h"
#include "tests/support/fake_service.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {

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
    Install();
  }

  // A new HOME holding only the installation and ~/.claude.
  void Reinstall() {
    fs::remove_all(sb_.home());
    fs::create_directories(sb_.home());
    Install();
  }

  void Install() {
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

  // A manifest's payload; `extra` goes in as members of its own (a
  // "forceUpdateFrom", say), `message` is the deprecation message.
  std::string Manifest(const std::string& binary = "kelvrin", const std::string& version = "2.1.0",
                       const std::string& extra = "", const std::string& skill = "kelvrin-skill",
                       const std::string& message = "  kelvrin 2 is retired soon.\\tSee docs.\\n") const {
    return R"({"version":")" + version + R"(","binaryName":")" + binary + R"(","skillName":")" + skill +
           R"(",)" + (message.empty() ? "" : R"("deprecationMessage":")" + message + R"(",)") + extra +
           R"("artifacts":[)"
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

}  // namespace kelvrin
