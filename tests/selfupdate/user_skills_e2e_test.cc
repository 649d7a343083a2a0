// A managed installation of a user (uid 65534 here, the whole sandbox
// theirs) whose agent homes hold skill folders they cannot list or change:
// root's at 0700 (made by a run under sudo), their own at mode 000, or
// root's at 0755 holding a skill of the installation that only root may
// remove. The built program runs as that user, as the user would run it.
// Such a folder is passed over as a missing one is, by the update, the
// change of name and the removal alike; a finish that cannot remove
// something holds no later release back, and never removes what the user
// saved after the switch.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/selfupdate/managed_install.h"

namespace kelvrin {
namespace {

constexpr uid_t kUser = 65534;

class UserSkills : public ManagedInstall {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    OldSkill();
  }
  void OldSkill() {
    // A skill of the installation to be removed by the next activation:
    // an earlier release's, copied into an agent home.
    fs::create_directories(sb_.home() + "/.claude/skills/old-skill");
    ASSERT_TRUE(WriteFile(sb_.home() + "/.claude/skills/old-skill/SKILL.md", "old"));
    ASSERT_TRUE(WriteFile(sb_.home() + "/.claude/skills/old-skill/.kelvrin-owner", "e2e-owner\n"));
  }

  // Makes everything of the sandbox the user's (the folder holding it
  // stays root's, which the user may pass through).
  void GiveToUser() {
    ASSERT_EQ(chmod(sb_.root().c_str(), 0755), 0);
    for (const std::string& top : {sb_.home(), sb_.work_dir(), sb_.root() + "/tmp"}) {
      ASSERT_EQ(lchown(top.c_str(), kUser, kUser), 0) << top;
      for (const auto& e : fs::recursive_directory_iterator(top)) {
        ASSERT_EQ(lchown(e.path().c_str(), kUser, kUser), 0) << e.path();
      }
    }
  }

  // The program at the launcher `name`, run as the user.
  testing::RunResult RunAsUser(const std::string& name, std::vector<std::string> args,
                               std::map<std::string, std::string> extra = {}, std::string stdin_text = "") {
    RunOptions opts;
    opts.env = {{"KELVRIN_TEST_AUTO_UPDATE_VERSION", "2.0.1"},
                {"KELVRIN_TEST_AUTO_UPDATE_PUBLIC_KEY", key_.public_b64},
                {"KELVRIN_NO_AUTO_UPDATE", "1"}};
    for (auto& [k, v] : extra) opts.env[k] = v;
    if (!stdin_text.empty()) opts.stdin_text = stdin_text;
    std::vector<std::string> full{"--reuid=65534", "--regid=65534", "--clear-groups", Launcher(name)};
    full.insert(full.end(), args.begin(), args.end());
    return sb_.Run("/usr/bin/setpriv", full, opts);
  }
  // A background check (due again: its stamp goes first) as the user.
  testing::RunResult CheckAsUser(const std::string& name = "kelvrin") {
    unlink((State() + "/last-update-check").c_str());
    return RunAsUser(name, {"__kelvrin_check_update"}, {{"KELVRIN_NO_AUTO_UPDATE", "0"}});
  }
  // A version of the release served, under `binary`.
  void ServeRelease(const std::string& binary, const std::string& version) {
    artifact_ = MakeTarGz({{binary, '0', program_, 0755},
                           {"skills/kelvrin-skill/SKILL.md", '0', "# kelvrin skill\n"},
                           {"skills/kelvrin-skill/.kelvrin-owner", '0', "e2e-owner\n"}});
    svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, artifact_));
    Serve(key_, Manifest(binary, version));
  }
  bool Pending() const { return Lexists(State() + "/activation"); }
  void ExpectNothingOfTheInstallationLeft(const std::string& what) {
    for (const std::string& gone :
         {Launcher("kelvrin"), Launcher("kelvrin-next"), Launcher("kelvrin") + ".kelvrin-update",
          Launcher("kelvrin-next") + ".kelvrin-update", c_.installRoot + "/clis/kelvrin",
          c_.installRoot + "/clis/kelvrin-next", State(), c_.skillsDir + "/kelvrin-skill",
          sb_.home() + "/.claude/skills/kelvrin-skill", sb_.home() + "/.claude/skills/old-skill"}) {
      EXPECT_FALSE(Lexists(gone)) << what << ": " << gone;
    }
  }
};

struct Unlistable {
  const char* name;
  const char* home;                        // the agent home, below HOME
  std::function<void(const std::string&)> make;  // its skills folder, once the sandbox is the user's
};

const Unlistable kUnlistable[] = {
    {"root's at 0700 (made under sudo)", ".cursor",
     [](const std::string& skills) {
       ASSERT_EQ(mkdir(skills.c_str(), 0700), 0);
       ASSERT_EQ(chown(skills.c_str(), 0, 0), 0);
     }},
    {"the user's own at mode 000", ".codex",
     [](const std::string& skills) {
       ASSERT_EQ(mkdir(skills.c_str(), 0), 0);
       ASSERT_EQ(chown(skills.c_str(), kUser, kUser), 0);
       ASSERT_EQ(chmod(skills.c_str(), 0), 0);
     }},
};

// Forward, a change of name, a later version and the removal, each with a
// skills folder the user cannot list in an agent home.
TEST_F(UserSkills, SkillFoldersTheUserCannotListArePassedOver) {
  for (const Unlistable& kind : kUnlistable) {
    for (const char* next : {"kelvrin", "kelvrin-next"}) {
      const std::string what = std::string(kind.name) + ", to " + next;
      SCOPED_TRACE(what);
      Reinstall();
      OldSkill();
      const std::string home = sb_.home() + "/" + kind.home;
      fs::create_directories(home);
      GiveToUser();
      kind.make(home + "/skills");

      ServeRelease(next, "3.0.0");
      auto check = CheckAsUser();
      ASSERT_EQ(check.exit_code, 0) << check.Describe();
      EXPECT_EQ(LinkTarget(Launcher(next)), VersionDir(next, "3.0.0") + "/" + next);
      EXPECT_FALSE(Pending()) << "the activation finished";
      EXPECT_FALSE(Lexists(sb_.home() + "/.claude/skills/old-skill")) << "the other owned skill went";
      EXPECT_EQ(ReadFile(State() + "/deprecation-message"), "kelvrin 2 is retired soon.\tSee docs.");
      if (std::string(next) != "kelvrin") {
        EXPECT_FALSE(Lexists(Launcher("kelvrin")));
        EXPECT_FALSE(Lexists(c_.installRoot + "/clis/kelvrin"));
      }

      // A later version is fetched and goes live.
      ServeRelease(next, "4.0.0");
      check = CheckAsUser(next);
      ASSERT_EQ(check.exit_code, 0) << check.Describe();
      EXPECT_EQ(LinkTarget(Launcher(next)), VersionDir(next, "4.0.0") + "/" + next);
      EXPECT_FALSE(Pending());

      auto un = RunAsUser(next, {"uninstall", "--confirm"});
      EXPECT_EQ(un.exit_code, 0) << un.Describe();
      ExpectNothingOfTheInstallationLeft(what);
      struct stat st {};
      EXPECT_EQ(lstat((home + "/skills").c_str(), &st), 0) << "left as it was";
    }
  }
}

// A skill of the installation in a folder only root may change cannot be
// removed by the user: the finish fails at every check, but later releases
// still go live, and what the user saved once the new name could run stays
// when the finish runs again.
TEST_F(UserSkills, AFinishThatKeepsFailingHoldsNothingBackAndKeepsWhatWasSaved) {
  const std::string skills = sb_.home() + "/.gemini/skills";
  fs::create_directories(skills + "/stuck-skill");
  ASSERT_TRUE(WriteFile(skills + "/stuck-skill/SKILL.md", "stuck"));
  ASSERT_TRUE(WriteFile(skills + "/stuck-skill/.kelvrin-owner", "e2e-owner\n"));
  ASSERT_TRUE(WriteFile(sb_.config_home() + "/kelvrin/config.toml", "base_url = \"https://old\"\n"));
  GiveToUser();
  for (const std::string& rootowned : {skills, skills + "/stuck-skill"}) {
    ASSERT_EQ(chown(rootowned.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(rootowned.c_str(), 0755), 0);
  }

  ServeRelease("kelvrin-next", "3.0.0");
  auto check = CheckAsUser();
  ASSERT_EQ(check.exit_code, 0) << check.Describe();
  ASSERT_EQ(LinkTarget(Launcher("kelvrin-next")), VersionDir("kelvrin-next", "3.0.0") + "/kelvrin-next");
  ASSERT_TRUE(Pending()) << "the finish could not remove root's folder";
  EXPECT_FALSE(Lexists(sb_.config_home() + "/kelvrin/config.toml")) << "the old name's data went before the switch";

  // The user saves through the new name.
  auto save = RunAsUser("kelvrin-next",
                        {"setup", "credentials", "--store", "--insecure-storage", "--no-verify", "--with-key",
                         "--workspace-id", "WS-1"},
                        {}, "kvrwk_0123456789abcdef\n");
  ASSERT_EQ(save.exit_code, 0) << save.Describe();
  const std::string saved = ReadFile(sb_.config_home() + "/kelvrin/config.toml");
  ASSERT_NE(saved.find("WS-1"), std::string::npos) << saved;

  // The same release is not fetched again; the finish fails again.
  const size_t downloads = svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz");
  check = CheckAsUser("kelvrin-next");
  ASSERT_EQ(check.exit_code, 0) << check.Describe();
  EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), downloads);
  EXPECT_TRUE(Pending());
  EXPECT_EQ(ReadFile(sb_.config_home() + "/kelvrin/config.toml"), saved);

  // A later release goes live all the same.
  ServeRelease("kelvrin-next", "4.0.0");
  check = CheckAsUser("kelvrin-next");
  ASSERT_EQ(check.exit_code, 0) << check.Describe();
  EXPECT_EQ(LinkTarget(Launcher("kelvrin-next")), VersionDir("kelvrin-next", "4.0.0") + "/kelvrin-next");
  EXPECT_EQ(ReadFile(sb_.config_home() + "/kelvrin/config.toml"), saved);

  // Root takes its folder away: the next check finishes, the save stays.
  ASSERT_TRUE(fs::remove_all(skills + "/stuck-skill") > 0);
  ServeRelease("kelvrin-next", "4.0.0");
  check = CheckAsUser("kelvrin-next");
  ASSERT_EQ(check.exit_code, 0) << check.Describe();
  EXPECT_FALSE(Pending());
  EXPECT_EQ(ReadFile(sb_.config_home() + "/kelvrin/config.toml"), saved) << "saved after the switch: kept";
  EXPECT_FALSE(Lexists(Launcher("kelvrin")));

  auto un = RunAsUser("kelvrin-next", {"uninstall", "--confirm"});
  EXPECT_EQ(un.exit_code, 0) << un.Describe();
  ExpectNothingOfTheInstallationLeft("after the removal");
}

}  // namespace
}  // namespace kelvrin
