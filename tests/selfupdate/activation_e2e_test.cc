// Activations of a managed installation run as a user would (the hidden
// check verb against a release server on 127.0.0.1 with manifests signed
// by a key made for the test): never left half done, a forced manifest
// followed once, and the installed version read as a manifest's is.
#include <sys/stat.h>

#include "tests/selfupdate/managed_install.h"

namespace kelvrin {
namespace {

class Activation : public ManagedInstall {
 protected:
  Activation() {
    // One release archive that can go live under either name, with the
    // installation's skill.
    artifact_ = MakeTarGz({{"kelvrin", '0', program_, 0755},
                           {"kelvrin-next", '0', program_, 0755},
                           {"skills/kelvrin-skill/SKILL.md", '0', "# kelvrin skill\n"},
                           {"skills/kelvrin-skill/.kelvrin-owner", '0', "e2e-owner\n"}});
    svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, artifact_));
  }

  std::string Config() const { return sb_.config_home() + "/kelvrin/config.toml"; }
  std::string Pending() const { return State() + "/activation"; }
  size_t Downloads() { return svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"); }
  // The check through the launcher `name`, due again, the installation's
  // build at `version`.
  testing::RunResult CheckAs(const std::string& name, const std::string& version = "2.0.1") {
    unlink((State() + "/last-update-check").c_str());
    return Run(name, {"__kelvrin_check_update"}, false, {{"KELVRIN_TEST_AUTO_UPDATE_VERSION", version}});
  }

  // What a finished change of name to kelvrin-next at `version` leaves.
  void ExpectRenamed(const std::string& version, const std::string& what) {
    EXPECT_EQ(LinkTarget(Launcher("kelvrin-next")), VersionDir("kelvrin-next", version) + "/kelvrin-next") << what;
    EXPECT_TRUE(FileExists(Launcher("kelvrin-next") + ".kelvrin-update")) << what;
    EXPECT_FALSE(Lexists(Launcher("kelvrin"))) << what;
    EXPECT_FALSE(Lexists(Launcher("kelvrin") + ".kelvrin-update")) << what;
    EXPECT_FALSE(Lexists(c_.installRoot + "/clis/kelvrin")) << what;
    EXPECT_FALSE(Lexists(Pending())) << what;
  }
};

// An agent's skill folder that is a file or a FIFO holds no skill: the
// activation passes over it as over a missing one (and never waits on
// it), forward or to a new name, and so does the removal.
struct OddSkills {
  const char* name;
  const char* kind;
  const char* binary;
  const char* version;
};

class NotAFolder : public Activation, public ::testing::WithParamInterface<OddSkills> {};

TEST_P(NotAFolder, AgentSkillFolderIsPassedOver) {
  const OddSkills& p = GetParam();
  const std::string odd = sb_.home() + "/.gemini/skills";
  fs::create_directories(sb_.home() + "/.gemini");
  if (std::string(p.kind) == "FIFO") {
    ASSERT_EQ(mkfifo(odd.c_str(), 0600), 0);
  } else {
    ASSERT_TRUE(WriteFile(odd, "the user's notes"));
  }
  ASSERT_TRUE(WriteFile(Config(), "base_url = \"https://x\"\n"));
  Serve(key_, Manifest(p.binary, p.version, "", "kelvrin-skill", "kelvrin 2 is retired."));
  auto check = Check();
  EXPECT_FALSE(check.timed_out) << "the check waited on the FIFO";
  EXPECT_EQ(check.exit_code, 0) << check.Describe();
  EXPECT_EQ(check.out + check.err, "");

  EXPECT_EQ(LinkTarget(Launcher(p.binary)), VersionDir(p.binary, p.version) + "/" + p.binary);
  EXPECT_EQ(ReadFile(State() + "/deprecation-message"), "kelvrin 2 is retired.");
  EXPECT_EQ(ReadFile(sb_.home() + "/.claude/skills/kelvrin-skill/SKILL.md"), "# kelvrin skill\n");
  EXPECT_FALSE(Lexists(Pending()));
  if (std::string(p.binary) == "kelvrin-next") ExpectRenamed(p.version, p.kind);
  EXPECT_EQ(FileExists(Config()), std::string(p.binary) == "kelvrin") << "the old name's data goes";
  auto version = Run(p.binary, {"version"});
  EXPECT_EQ(version.exit_code, 0) << version.Describe();
  EXPECT_EQ(version.err, "Warning: kelvrin is deprecated.\nkelvrin 2 is retired.\n");

  auto un = Run(p.binary, {"uninstall", "--confirm"});
  EXPECT_FALSE(un.timed_out);
  EXPECT_EQ(un.exit_code, 0) << un.Describe();
  EXPECT_FALSE(Lexists(Launcher(p.binary)));
  EXPECT_FALSE(Lexists(sb_.home() + "/.claude/skills/kelvrin-skill"));
  struct stat st {};
  ASSERT_EQ(lstat(odd.c_str(), &st), 0);
  if (std::string(p.kind) == "FIFO") {
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  } else {
    EXPECT_EQ(ReadFile(odd), "the user's notes");
  }
}

INSTANTIATE_TEST_SUITE_P(Activation, NotAFolder,
                         ::testing::Values(OddSkills{"FileForward", "file", "kelvrin", "2.1.0"},
                                           OddSkills{"FifoForward", "FIFO", "kelvrin", "2.1.0"},
                                           OddSkills{"FileRename", "file", "kelvrin-next", "3.0.0"},
                                           OddSkills{"FifoRename", "FIFO", "kelvrin-next", "3.0.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A change of name that fails after its launcher went live (the old
// launcher cannot be removed: a folder has taken its place) is finished by
// the next check, whichever name runs it, before anything else is fetched;
// what the user saved in between stays.
TEST_F(Activation, FailureAfterTheSwitchIsFinishedByTheNextCheck) {
  Serve(key_, Manifest("kelvrin-next", "3.0.0", "", "kelvrin-skill", "kelvrin is now kelvrin-next."));
  ASSERT_TRUE(WriteFile(Config(), "base_url = \"https://x\"\n"));
  ASSERT_EQ(unlink(Launcher("kelvrin").c_str()), 0);
  ASSERT_TRUE(WriteFile(Launcher("kelvrin") + "/in-the-way", "x"));
  // Run as the launcher would have run it.
  RunOptions opts;
  opts.env = {{"KELVRIN_TEST_AUTO_UPDATE_VERSION", "2.0.1"}, {"KELVRIN_TEST_AUTO_UPDATE_PUBLIC_KEY", key_.public_b64}};
  auto first = sb_.Run(VersionDir("kelvrin", "2.0.1") + "/kelvrin", {"__kelvrin_check_update"}, opts);
  ASSERT_EQ(first.exit_code, 0) << first.Describe();
  ASSERT_EQ(LinkTarget(Launcher("kelvrin-next")), VersionDir("kelvrin-next", "3.0.0") + "/kelvrin-next");
  ASSERT_TRUE(FileExists(Launcher("kelvrin") + ".kelvrin-update")) << "the old name is not yet removed";
  ASSERT_TRUE(Lexists(c_.installRoot + "/clis/kelvrin"));
  EXPECT_FALSE(Lexists(Config())) << "the old name's data went before the new name could run";
  ASSERT_TRUE(FileExists(Pending()));
  EXPECT_FALSE(Lexists(State() + "/deprecation-message"));
  // Saved through the new name while the finish is pending: the user's.
  const std::string saved = "base_url = \"https://saved-after-the-switch\"\n";
  ASSERT_TRUE(WriteFile(Config(), saved));

  fs::remove_all(Launcher("kelvrin"));
  const size_t fetched = svc_.Count("GET", "/m/manifest.json");
  auto second = CheckAs("kelvrin-next", "3.0.0");
  EXPECT_EQ(second.exit_code, 0) << second.Describe();
  ExpectRenamed("3.0.0", "finished by the next check");
  EXPECT_EQ(ReadFile(Config()), saved) << "what was saved after the switch stays";
  EXPECT_EQ(ReadFile(State() + "/deprecation-message"), "kelvrin is now kelvrin-next.");
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), fetched) << "the finishing check fetches nothing";
  EXPECT_EQ(Downloads(), 1u);

  // Nothing is left for later checks to do.
  auto third = CheckAs("kelvrin-next", "3.0.0");
  EXPECT_EQ(third.exit_code, 0) << third.Describe();
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), fetched + 1);
  EXPECT_EQ(Downloads(), 1u);
  ExpectRenamed("3.0.0", "after a later check");
}

// Two validly signed manifests at one version, a forced change of name
// and the one back, served in turn by whoever controls the feed: the
// installation moves once, and the user's data is removed once.
TEST_F(Activation, ForcedManifestsServedInTurnMoveOnce) {
  const std::string away = Manifest("kelvrin-next", "2.0.1", R"("forceUpdateFrom":"2.0.1",)", "kelvrin-skill", "");
  const std::string back = Manifest("kelvrin", "2.0.1", R"("forceUpdateFrom":"2.0.1",)", "kelvrin-skill", "");
  std::string live = "kelvrin";
  int moves = 0;
  for (int i = 0; i < 4; i++) {
    const std::string what = "check " + std::to_string(i + 1);
    ASSERT_TRUE(WriteFile(Config(), "base_url = \"https://x\"\n"));
    Serve(key_, i % 2 == 0 ? away : back);
    auto check = CheckAs(live);
    EXPECT_EQ(check.exit_code, 0) << what << check.Describe();
    EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), static_cast<size_t>(i + 1)) << what;
    const std::string now = Lexists(Launcher("kelvrin-next")) ? "kelvrin-next" : "kelvrin";
    if (now != live) moves++;
    live = now;
    EXPECT_EQ(FileExists(Config()), i > 0) << what << ": the user's data is removed by the move alone";
  }
  EXPECT_EQ(moves, 1);
  EXPECT_EQ(Downloads(), 1u);
  ExpectRenamed("2.0.1", "moved once");
}

// An installation whose live version is a pre-release or carries build
// metadata reads it as it reads a manifest's: an older or equal release is
// refused, a newer one applied.
struct Installed {
  const char* name;
  const char* version;
  std::vector<const char*> refused;
  const char* applied;
};

class InstalledVersion : public Activation, public ::testing::WithParamInterface<Installed> {};

TEST_P(InstalledVersion, ComparedAsAManifestsVersion) {
  const Installed& p = GetParam();
  // Installed as the updater stages a release: in the folder of its
  // version, which the launcher leads to.
  const std::string installed = VersionDir("kelvrin", p.version);
  fs::rename(VersionDir("kelvrin", "2.0.1"), installed);
  ASSERT_EQ(unlink(Launcher("kelvrin").c_str()), 0);
  ASSERT_EQ(symlink((installed + "/kelvrin").c_str(), Launcher("kelvrin").c_str()), 0);
  for (const char* v : p.refused) {
    Serve(key_, Manifest("kelvrin", v));
    auto check = CheckAs("kelvrin", p.version);
    EXPECT_EQ(check.exit_code, 0) << v << check.Describe();
    EXPECT_EQ(Downloads(), 0u) << v;
    EXPECT_EQ(LinkTarget(Launcher("kelvrin")), installed + "/kelvrin") << v;
  }
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), p.refused.size());
  Serve(key_, Manifest("kelvrin", p.applied));
  auto check = CheckAs("kelvrin", p.version);
  EXPECT_EQ(check.exit_code, 0) << check.Describe();
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", p.applied) + "/kelvrin");
}

INSTANTIATE_TEST_SUITE_P(Activation, InstalledVersion,
                         ::testing::Values(Installed{"PreRelease", "2.0.1-rc1", {"2.0.0", "2.0.1-rc1", "2.0.1-beta"}, "3.0.0"},
                                           Installed{"PreReleaseToItsRelease", "2.0.1-rc1", {"2.0.1-rc1+b2"}, "2.0.1"},
                                           Installed{"BuildMetadata", "2.0.1+b1", {"2.0.0", "2.0.1", "2.0.1+b2"}, "3.0.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvrin
