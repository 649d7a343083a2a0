#include "internal/selfupdate/activate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/environment.h"
#include "internal/selfupdate/selfupdate_testing.h"
#include "internal/selfupdate/settings.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::selfupdate {
namespace {

namespace fs = std::filesystem;
using kelvrin::testing::FileExists;
using kelvrin::testing::Lexists;
using kelvrin::testing::LinkTarget;
using kelvrin::testing::ReadFile;
using kelvrin::testing::TempDir;
using kelvrin::testing::WriteFile;

bool IsLink(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class Activate : public ::testing::Test {
 protected:
  Activate() : saved_(Settings()) {
    BuildSettings s = saved_;
    s.autoUpdateOwnershipID = "";
    OverrideBuildSettings(s);
    home_ = dir_.Join("home");
    fs::create_directories(home_);
    env_.Set("HOME", home_);
    c_ = {"https://r.example", "https://r.example/m.json", dir_.Join("root"), dir_.Join("bin"),
          dir_.Join("skills"), "owner-1"};
  }
  ~Activate() override { OverrideBuildSettings(saved_); }

  // A staged version directory with its executable and, optionally, a skill
  // bearing `owner` as its marker.
  std::string Version(const std::string& name, const std::string& version, const std::string& skill = "",
                      const std::string& owner = "owner-1") {
    std::string dir = c_.installRoot + "/clis/" + name + "/versions/" + version;
    EXPECT_TRUE(WriteFile(dir + "/" + name, "exe " + version));
    if (!skill.empty()) {
      EXPECT_TRUE(WriteFile(dir + "/skills/" + skill + "/SKILL.md", "# " + skill + " " + version));
      EXPECT_TRUE(WriteFile(dir + "/skills/" + skill + "/.kelvrin-owner", owner + "\n"));
    }
    return dir;
  }
  std::string Launcher(const std::string& name) const { return c_.launcherDir + "/" + name; }
  std::string Sidecar(const std::string& name) const { return Launcher(name) + ".kelvrin-update"; }
  // A user's own folder: no owner marker, or another installation's.
  void UserSkill(const std::string& path, const std::string& marker = "") {
    ASSERT_TRUE(WriteFile(path + "/SKILL.md", "mine"));
    if (!marker.empty()) {
      ASSERT_TRUE(WriteFile(path + "/.kelvrin-owner", marker));
    }
  }

  BuildSettings saved_;
  TempDir dir_;
  base::Environment env_;
  std::string home_;
  autoUpdateConfig c_;
};

TEST_F(Activate, SwitchesLauncherInstallsAndLinksSkill) {
  fs::create_directories(home_ + "/.claude");
  std::string v1 = Version("kelvrin", "1.0.0", "kelvrin-skill");
  ASSERT_FALSE(activateAutoUpdate(v1, "kelvrin", "kelvrin-skill", "kelvrin", c_, env_));
  std::string v2 = Version("kelvrin", "2.0.0", "kelvrin-skill");
  ASSERT_FALSE(activateAutoUpdate(v2, "kelvrin", "kelvrin-skill", "kelvrin", c_, env_));

  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), v2 + "/kelvrin");
  EXPECT_EQ(ReadFile(Launcher("kelvrin")), "exe 2.0.0");
  EXPECT_TRUE(ownedAutoUpdateName("kelvrin", c_));
  EXPECT_EQ(LinkTarget(c_.skillsDir + "/kelvrin-skill"), v2 + "/skills/kelvrin-skill");
  std::string agent = home_ + "/.claude/skills/kelvrin-skill";
  EXPECT_EQ(LinkTarget(agent), c_.skillsDir + "/kelvrin-skill");
  EXPECT_EQ(ReadFile(agent + "/SKILL.md"), "# kelvrin-skill 2.0.0");
  EXPECT_FALSE(Lexists(home_ + "/.cursor")) << "missing agent homes are not created";
  EXPECT_TRUE(FileExists(v1 + "/kelvrin")) << "earlier versions stay";
  EXPECT_FALSE(Lexists(Launcher("kelvrin") + ".new"));
}

TEST_F(Activate, NameAvailability) {
  std::string v = Version("kelvrin", "1.0.0");
  fs::create_directories(c_.launcherDir);
  EXPECT_TRUE(autoUpdateNameAvailable("kelvrin", c_)) << "nothing there";
  ASSERT_EQ(symlink("/nonexistent/kelvrin", Launcher("kelvrin").c_str()), 0);
  EXPECT_FALSE(autoUpdateNameAvailable("kelvrin", c_)) << "a dangling link is occupied";
  autoUpdateConfig other = c_;
  other.ownershipID = "someone-else";
  ASSERT_FALSE(writeAutoUpdateConfig(Sidecar("kelvrin"), other));
  EXPECT_FALSE(autoUpdateNameAvailable("kelvrin", c_)) << "another installation's sidecar";
  ASSERT_TRUE(WriteFile(Sidecar("kelvrin"), "garbage"));
  EXPECT_FALSE(autoUpdateNameAvailable("kelvrin", c_)) << "an invalid sidecar";
  EXPECT_EQ(activateAutoUpdate(v, "kelvrin", "", "kelvrin", c_, env_).message(),
            "the updated command name is already occupied by another installation");
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), "/nonexistent/kelvrin");
  ASSERT_FALSE(writeAutoUpdateConfig(Sidecar("kelvrin"), c_));
  EXPECT_TRUE(autoUpdateNameAvailable("kelvrin", c_)) << "proved by its sidecar";
  EXPECT_FALSE(autoUpdateNameAvailable("../kelvrin", c_));
}

TEST_F(Activate, UserSkillBlocksActivationAndLauncherStays) {
  std::string v1 = Version("kelvrin", "1.0.0");
  ASSERT_FALSE(activateAutoUpdate(v1, "kelvrin", "", "kelvrin", c_, env_));
  UserSkill(c_.skillsDir + "/kelvrin-skill");
  std::string v2 = Version("kelvrin", "2.0.0", "kelvrin-skill");
  EXPECT_EQ(activateAutoUpdate(v2, "kelvrin", "kelvrin-skill", "kelvrin", c_, env_).message(),
            "the updated skill name is already occupied by another installation");
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), v1 + "/kelvrin");
  EXPECT_EQ(ReadFile(c_.skillsDir + "/kelvrin-skill/SKILL.md"), "mine");
}

TEST_F(Activate, SkillChecks) {
  std::string v = Version("kelvrin", "1.0.0", "kelvrin-skill", "owner-2");
  EXPECT_EQ(installAutoUpdateSkill(v, "kelvrin-skill", c_, env_).message(), "bundled skill has invalid ownership metadata");
  EXPECT_EQ(installAutoUpdateSkill(v, "../x", c_, env_).message(), "manifest has an unsafe skill name");
  EXPECT_FALSE(installAutoUpdateSkill(v, "absent", c_, env_).ok());
  EXPECT_FALSE(installAutoUpdateSkill(v, "", c_, env_)) << "no skill: nothing to do";

  // A link that resolves to a directory of another name is not owned, even
  // with a matching marker.
  std::string elsewhere = dir_.Join("other-name");
  UserSkill(elsewhere, "owner-1");
  fs::create_directories(c_.skillsDir);
  ASSERT_EQ(symlink(elsewhere.c_str(), (c_.skillsDir + "/kelvrin-skill").c_str()), 0);
  SkillOwnership own = managedAutoUpdateSkill(c_.skillsDir + "/kelvrin-skill", "kelvrin-skill", c_);
  EXPECT_TRUE(own.exists);
  EXPECT_FALSE(own.owned);
  EXPECT_FALSE(managedAutoUpdateSkill(c_.skillsDir + "/none", "none", c_).exists);
}

TEST_F(Activate, AgentHomes) {
  env_.Set("CODEX_HOME", "relative/codex");
  env_.Set("CLAUDE_CONFIG_DIR", dir_.Join("claude"));
  env_.Set("XDG_CONFIG_HOME", home_ + "/.cursor/..");
  std::vector<std::string> want{dir_.Join("claude"),      home_ + "/.cursor",           home_ + "/.gemini",
                                home_ + "/.copilot",      home_ + "/.codeium/windsurf", home_ + "/.cursor/../opencode"};
  EXPECT_EQ(autoUpdateAgentHomes(env_), want);
  env_.Set("CLAUDE_CONFIG_DIR", home_ + "/.gemini");  // repeated: the first kept
  EXPECT_EQ(autoUpdateAgentHomes(env_)[0], home_ + "/.gemini");
  EXPECT_EQ(autoUpdateAgentHomes(env_).size(), 5u);
  env_.Set("HOME", "relative-home");
  env_.Unset("CLAUDE_CONFIG_DIR");
  env_.Unset("XDG_CONFIG_HOME");
  EXPECT_TRUE(autoUpdateAgentHomes(env_).empty());
}

TEST_F(Activate, AgentLinksRespectUsersAndSelf) {
  // The installation's skills directory is Claude's own skill folder.
  c_.skillsDir = home_ + "/.claude/skills";
  fs::create_directories(home_ + "/.gemini/skills");
  fs::create_directories(home_ + "/.cursor/skills");
  fs::create_directories(home_ + "/.copilot/skills");
  UserSkill(home_ + "/.gemini/skills/kelvrin-skill");
  UserSkill(home_ + "/.cursor/skills/kelvrin-skill", "owner-2");
  UserSkill(home_ + "/.copilot/skills/kelvrin-skill", "owner-1");  // an old copy of ours
  std::string v = Version("kelvrin", "1.0.0", "kelvrin-skill");
  ASSERT_FALSE(activateAutoUpdate(v, "kelvrin", "kelvrin-skill", "kelvrin", c_, env_));
  EXPECT_EQ(LinkTarget(c_.skillsDir + "/kelvrin-skill"), v + "/skills/kelvrin-skill");
  EXPECT_EQ(ReadFile(home_ + "/.gemini/skills/kelvrin-skill/SKILL.md"), "mine");
  EXPECT_FALSE(IsLink(home_ + "/.gemini/skills/kelvrin-skill"));
  EXPECT_EQ(ReadFile(home_ + "/.cursor/skills/kelvrin-skill/SKILL.md"), "mine");
  EXPECT_EQ(LinkTarget(home_ + "/.copilot/skills/kelvrin-skill"), c_.skillsDir + "/kelvrin-skill");
}

TEST_F(Activate, RenameRemovesOldNameAndOtherSkills) {
  fs::create_directories(home_ + "/.claude");
  std::string v1 = Version("kelvrin", "1.0.0", "old-skill");
  ASSERT_FALSE(activateAutoUpdate(v1, "kelvrin", "old-skill", "kelvrin", c_, env_));
  ASSERT_TRUE(IsLink(home_ + "/.claude/skills/old-skill"));
  UserSkill(c_.skillsDir + "/users-skill");
  std::string v2 = Version("kelvrin-next", "2.0.0", "new-skill");
  ASSERT_FALSE(activateAutoUpdate(v2, "kelvrin-next", "new-skill", "kelvrin", c_, env_));
  EXPECT_FALSE(Lexists(Launcher("kelvrin")));
  EXPECT_FALSE(Lexists(Sidecar("kelvrin")));
  EXPECT_FALSE(Lexists(c_.installRoot + "/clis/kelvrin"));
  EXPECT_EQ(LinkTarget(Launcher("kelvrin-next")), v2 + "/kelvrin-next");
  EXPECT_TRUE(ownedAutoUpdateName("kelvrin-next", c_));
  EXPECT_FALSE(Lexists(c_.skillsDir + "/old-skill"));
  EXPECT_FALSE(Lexists(home_ + "/.claude/skills/old-skill")) << "the agent's link goes as well";
  EXPECT_TRUE(IsLink(home_ + "/.claude/skills/new-skill"));
  EXPECT_EQ(ReadFile(c_.skillsDir + "/users-skill/SKILL.md"), "mine");
}

TEST_F(Activate, CopyFallback) {
  std::string src = dir_.Join("src");
  ASSERT_TRUE(WriteFile(src + "/SKILL.md", "s"));
  ASSERT_TRUE(WriteFile(src + "/sub/run.sh", "r"));
  chmod((src + "/sub/run.sh").c_str(), 0750);
  std::string dest = dir_.Join("out/skill");
  ASSERT_TRUE(WriteFile(dest + "/stale", "x"));
  ASSERT_FALSE(copyAutoUpdateTree(src, dest));
  EXPECT_EQ(ReadFile(dest + "/sub/run.sh"), "r");
  EXPECT_FALSE(FileExists(dest + "/stale"));
  struct stat st {};
  ASSERT_EQ(stat((dest + "/sub/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(symlink("/etc/passwd", (src + "/sub/leak").c_str()), 0);
  EXPECT_EQ(copyAutoUpdateTree(src, dest).message(), "skill contains an unsupported file type");
  EXPECT_EQ(ReadFile(dest + "/sub/run.sh"), "r") << "the earlier copy stays";
  for (const auto& e : fs::directory_iterator(dir_.Join("out"))) {
    EXPECT_EQ(e.path().filename().string().rfind(".skill-", 0), std::string::npos);
  }
}

TEST_F(Activate, Uninstall) {
  env_.Set("KELVRIN_UPDATE_CONFIG", dir_.Join("nothing-here"));
  EXPECT_EQ(uninstallAutoUpdate(env_).message(), "this executable is not an kelvrin-managed installation");

  fs::create_directories(home_ + "/.claude");
  std::string v = Version("kelvrin", "1.0.0", "kelvrin-skill");
  std::string meta = v + "/.kelvrin-update";
  ASSERT_FALSE(writeAutoUpdateConfig(meta, c_));
  env_.Set("KELVRIN_UPDATE_CONFIG", meta);
  EXPECT_EQ(uninstallAutoUpdate(env_).message(), "the installed launcher is not owned by this CLI");
  EXPECT_TRUE(FileExists(v + "/kelvrin"));

  ASSERT_FALSE(activateAutoUpdate(v, "kelvrin", "kelvrin-skill", "kelvrin", c_, env_));
  ASSERT_FALSE(touchAutoUpdateState(c_));
  UserSkill(home_ + "/.claude/skills/mine");
  ASSERT_FALSE(uninstallAutoUpdate(env_));
  EXPECT_FALSE(Lexists(Launcher("kelvrin")));
  EXPECT_FALSE(Lexists(Sidecar("kelvrin")));
  EXPECT_FALSE(Lexists(c_.installRoot + "/clis/kelvrin"));
  EXPECT_FALSE(Lexists(autoUpdateStateDir(c_)));
  EXPECT_FALSE(Lexists(c_.skillsDir + "/kelvrin-skill"));
  EXPECT_FALSE(Lexists(home_ + "/.claude/skills/kelvrin-skill"));
  EXPECT_EQ(ReadFile(home_ + "/.claude/skills/mine/SKILL.md"), "mine");
}

}  // namespace
}  // namespace kelvrin::selfupdate
