// A managed installation run as a user would: the background check (the
// hidden verb the program starts itself with) against a release server on
// 127.0.0.1 with a manifest signed by a key made for the test, the
// deprecation notice, and the removal by `uninstall --confirm`.
#include <fcntl.h>

#include "tests/selfupdate/managed_install.h"

namespace kelvrin {
namespace {

TEST_F(ManagedInstall, BackgroundCheckInstallsNotifiesAndUninstallRemoves) {
  Serve(key_, Manifest());
  auto check = Check();
  EXPECT_EQ(check.exit_code, 0) << check.Describe();
  // A successful background check prints nothing on either stream.
  EXPECT_EQ(check.out + check.err, "");

  std::string v2 = VersionDir("kelvrin", "2.1.0");
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), v2 + "/kelvrin");
  // The new version folder must be private to the user: mode 0700, whatever the umask.
  struct stat st {};
  ASSERT_EQ(stat(v2.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The skill shipped under skills/ in the artifact is linked from the configured skills folder
  // into the new version folder.
  EXPECT_EQ(LinkTarget(c_.skillsDir + "/kelvrin-skill"), v2 + "/skills/kelvrin-skill");
  // Install created ~/.claude, so the skill must also be readable under ~/.claude/skills; the text
  // is the SKILL.md packed by Install.
  EXPECT_EQ(ReadFile(sb_.home() + "/.claude/skills/kelvrin-skill/SKILL.md"), "# kelvrin skill\n");
  EXPECT_TRUE(FileExists(State() + "/last-update-check"));
  // The lock is only held while a check runs and is gone once it exits.
  EXPECT_FALSE(Lexists(State() + "/.update.lock"));
  // The manifest sends "  kelvrin 2 is retired soon.\\tSee docs.\\n"; the stored message has the
  // escapes decoded and the leading spaces and trailing newline trimmed.
  EXPECT_EQ(ReadFile(State() + "/deprecation-message"), "kelvrin 2 is retired soon.\tSee docs.");
  EXPECT_TRUE(FileExists(VersionDir("kelvrin", "2.0.1") + "/kelvrin")) << "the old version stays";

  // The new version, run through the launcher, finds its installation.
  auto version = Run("kelvrin", {"version"});
  EXPECT_EQ(version.exit_code, 0) << version.Describe();
  // The notice goes to stderr as a fixed warning line followed by the stored message on its own
  // line.
  EXPECT_EQ(version.err, "Warning: kelvrin is deprecated.\nkelvrin 2 is retired soon.\tSee docs.\n");
  // The artifact holds the same test build, run with the same pinned environment, so its output
  // still begins with "kelvrin 2.0.1".
  EXPECT_EQ(version.out.rfind("kelvrin 2.0.1", 0), 0u) << version.out;
  auto failing = Run("kelvrin", {"nope"});
  // An unknown verb exits with 2, and the notice is still printed before the error.
  EXPECT_EQ(failing.exit_code, 2);
  EXPECT_EQ(failing.err.rfind("Warning: kelvrin is deprecated.\n", 0), 0u) << failing.err;
  auto hidden = Run("kelvrin", {"__kelvrin_uninstall"});
  EXPECT_EQ(hidden.exit_code, 0);
  EXPECT_EQ(hidden.err, "") << "hidden verbs print no notice";

  // Not due again for four hours.
  size_t fetched = svc_.Count("GET", "/m/manifest.json");
  EXPECT_EQ(Check().exit_code, 0);
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), fetched);

  // Written after the install, so only the uninstall can account for its removal.
  ASSERT_TRUE(WriteFile(sb_.config_home() + "/kelvrin/config.toml", "base_url = \"https://x\"\n"));
  // Left by a save killed before its rename, holding a key in clear.
  ASSERT_TRUE(WriteFile(sb_.config_home() + "/kelvrin/.config.toml.tmp-K1lled", "api_key = \"kvrwk_x\"\n"));
  // Uninstall must remove the launcher and sidecar, every version, the state, both skill links and
  // the config folder, leftover temp file included.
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

// A manifest signed by any key other than the one pinned through
// KELVRIN_TEST_AUTO_UPDATE_PUBLIC_KEY is dropped before its artifact is looked at.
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
  // The stamp is written even when the manifest is refused, so a bad server is not asked again on
  // every command.
  EXPECT_TRUE(FileExists(State() + "/last-update-check")) << "a failed check waits for the next interval";
  EXPECT_FALSE(Lexists(State() + "/.update.lock"));
}

// Manifest() hashes the fixture's artifact_, but the server is then scripted to send a different
// archive, so the downloaded bytes fail the sha256 check.
TEST_F(ManagedInstall, TamperedArtifactIsNotInstalled) {
  Serve(key_, Manifest());
  svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, MakeTarGz({{"kelvrin", '0', "evil"}})));
  EXPECT_EQ(Check().exit_code, 0);
  // The archive is fetched exactly once, so the refusal comes from the hash comparison after
  // download and is not retried.
  EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 1u);
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", "2.0.1") + "/kelvrin");
  EXPECT_FALSE(Lexists(VersionDir("kelvrin", "2.1.0")));
  // A failed download leaves no ".download-" temp file behind in the state folder.
  for (const auto& e : fs::directory_iterator(State())) {
    EXPECT_EQ(e.path().filename().string().rfind(".download-", 0), std::string::npos) << e.path();
  }
}

// Only the exact value "1" switches the check off; "true" is treated like any other value and the
// check runs.
TEST_F(ManagedInstall, SwitchedOffOnlyByExactlyOne) {
  // The manifest offers the installed 2.0.1, so the second check fetches it but has nothing to
  // download.
  Serve(key_, Manifest("kelvrin", "2.0.1"));  // nothing newer
  EXPECT_EQ(Check({{"KELVRIN_NO_AUTO_UPDATE", "1"}}).exit_code, 0);
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), 0u);
  EXPECT_EQ(Check({{"KELVRIN_NO_AUTO_UPDATE", "true"}}).exit_code, 0);
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), 1u);
  EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 0u);
  // Nothing is kept from a manifest that is not applied, its message
  // included.
  EXPECT_FALSE(Lexists(State() + "/deprecation-message"));
}

// The new name's launcher path already holds a file the installation did not write, so the rename
// is refused from the manifest alone.
TEST_F(ManagedInstall, OccupiedNewNameBlocksBeforeDownload) {
  Serve(key_, Manifest("kelvrin-next"));
  ASSERT_TRUE(WriteFile(Launcher("kelvrin-next"), "someone else's program"));
  EXPECT_EQ(Check().exit_code, 0);
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), 1u);
  EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 0u);
  // The foreign file is left byte for byte, and the old launcher still exists.
  EXPECT_EQ(ReadFile(Launcher("kelvrin-next")), "someone else's program");
  EXPECT_TRUE(Lexists(Launcher("kelvrin")));
}

TEST_F(ManagedInstall, RenameMovesTheInstallationAndRemovesOldData) {
  // artifact_ must be replaced before Serve, because Manifest() hashes artifact_ when it builds
  // the payload.
  artifact_ = MakeTarGz({{"kelvrin-next", '0', program_, 0755},
                         {"skills/kelvrin-skill/SKILL.md", '0', "# kelvrin skill\n"},
                         {"skills/kelvrin-skill/.kelvrin-owner", '0', "e2e-owner\n"}});
  svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, artifact_));
  // A rename goes forward as every update does: its version is above the
  // installed one.
  Serve(key_, Manifest("kelvrin-next", "3.0.0"));
  ASSERT_TRUE(WriteFile(sb_.config_home() + "/kelvrin/config.toml", "base_url = \"https://x\"\n"));
  EXPECT_EQ(Check().exit_code, 0);
  EXPECT_EQ(LinkTarget(Launcher("kelvrin-next")), VersionDir("kelvrin-next", "3.0.0") + "/kelvrin-next");
  // The sidecar moves with the launcher to the new name, and the old launcher, sidecar, install
  // tree and config are all removed.
  EXPECT_TRUE(FileExists(Launcher("kelvrin-next") + ".kelvrin-update"));
  EXPECT_FALSE(Lexists(Launcher("kelvrin")));
  EXPECT_FALSE(Lexists(Launcher("kelvrin") + ".kelvrin-update"));
  EXPECT_FALSE(Lexists(c_.installRoot + "/clis/kelvrin"));
  EXPECT_FALSE(Lexists(sb_.config_home() + "/kelvrin/config.toml"));
}

// A signed manifest carries no expiry: one served again long after, or one
// of an older release, must change nothing, whatever name it carries.
TEST_F(ManagedInstall, ReplayedManifestsAreNotApplied) {
  // The archive holds both names, so a refusal here can only come from the name and version check,
  // never from a missing binary.
  artifact_ = MakeTarGz({{"kelvrin-next", '0', program_, 0755}, {"kelvrin", '0', program_, 0755}});
  svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, artifact_));
  const std::string config = sb_.config_home() + "/kelvrin/config.toml";
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"an old rename", Manifest("kelvrin-next", "0.0.1")},
      {"a rename at the installed version", Manifest("kelvrin-next", "2.0.1")},
      {"an older release without a message", Manifest("kelvrin", "1.0.0", "", "kelvrin-skill", "")},
      {"the installed release", Manifest("kelvrin", "2.0.1", "", "kelvrin-skill", "")},
      {"a force from another version", Manifest("kelvrin-next", "0.0.1", R"("forceUpdateFrom":"2.0.0",)")},
  };
  // Each case restores the config and an earlier message and deletes the stamp, so every check is
  // due and has something to leave alone.
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(config, "base_url = \"https://x\"\n"));
    ASSERT_TRUE(WriteFile(State() + "/deprecation-message", "kelvrin 2 is retired."));
    unlink((State() + "/last-update-check").c_str());
    Serve(key_, c.payload);
    size_t fetched = svc_.Count("GET", "/m/manifest.json");
    auto check = Check();
    EXPECT_EQ(check.exit_code, 0) << c.name << check.Describe();
    // The manifest is fetched once per case, which shows that the check ran and then refused.
    EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), fetched + 1) << c.name;
    EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 0u) << c.name;
    EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", "2.0.1") + "/kelvrin") << c.name;
    EXPECT_TRUE(FileExists(Launcher("kelvrin") + ".kelvrin-update")) << c.name;
    EXPECT_FALSE(Lexists(Launcher("kelvrin-next"))) << c.name;
    EXPECT_FALSE(Lexists(c_.installRoot + "/clis/kelvrin-next")) << c.name;
    EXPECT_EQ(ReadFile(config), "base_url = \"https://x\"\n") << c.name << ": the user's data stays";
    // A manifest that is not applied neither replaces nor clears the stored message.
    EXPECT_EQ(ReadFile(State() + "/deprecation-message"), "kelvrin 2 is retired.") << c.name;
  }
}

// The way back, or across, is a manifest that names the installed version
// as the one it moves from.
TEST_F(ManagedInstall, ForceFromTheInstalledVersionIsApplied) {
  artifact_ = MakeTarGz({{"kelvrin", '0', program_, 0755}});
  svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, artifact_));
  // forceUpdateFrom names the installed 2.0.1, so 1.0.0 is applied although it is lower; the empty
  // skill name means no skill is shipped.
  Serve(key_, Manifest("kelvrin", "1.0.0", R"("forceUpdateFrom":"2.0.1",)", "", "back to 1"));
  auto check = Check();
  EXPECT_EQ(check.exit_code, 0) << check.Describe();
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", "1.0.0") + "/kelvrin");
  EXPECT_EQ(ReadFile(State() + "/deprecation-message"), "back to 1") << "an applied manifest's message is kept";
}

// After a rename the installation goes by its new name at its own version:
// an older manifest of that name is not applied, a newer one is, under the
// same launcher.
TEST_F(ManagedInstall, RenamedInstallationComparesItsOwnNameAndVersion) {
  artifact_ = MakeTarGz({{"kelvrin-next", '0', program_, 0755}});
  svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, artifact_));
  // The first check renames to kelvrin-next 3.0.0; this is the only download expected until 3.0.1.
  Serve(key_, Manifest("kelvrin-next", "3.0.0", "", ""));
  ASSERT_EQ(Check().exit_code, 0);
  ASSERT_EQ(LinkTarget(Launcher("kelvrin-next")), VersionDir("kelvrin-next", "3.0.0") + "/kelvrin-next");
  auto check_as_next = [&] {
    unlink((State() + "/last-update-check").c_str());
    // The later entry in `extra` overrides the default 2.0.1, so the program runs as kelvrin-next
    // at 3.0.0.
    return Run("kelvrin-next", {"__kelvrin_check_update"}, false, {{"KELVRIN_TEST_AUTO_UPDATE_VERSION", "3.0.0"}});
  };
  // 0.0.1 is older and 3.0.0 is equal, so neither is downloaded; the count stays at the one rename
  // download.
  for (const char* old : {"0.0.1", "3.0.0"}) {
    Serve(key_, Manifest("kelvrin-next", old, "", ""));
    EXPECT_EQ(check_as_next().exit_code, 0);
    EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 1u) << old << " was downloaded again";
    EXPECT_EQ(LinkTarget(Launcher("kelvrin-next")), VersionDir("kelvrin-next", "3.0.0") + "/kelvrin-next") << old;
  }
  EXPECT_FALSE(Lexists(VersionDir("kelvrin-next", "0.0.1")));
  // 3.0.1 is above 3.0.0 under the same name, so it goes live through the same launcher and keeps
  // its sidecar.
  Serve(key_, Manifest("kelvrin-next", "3.0.1", "", ""));
  auto next = check_as_next();
  EXPECT_EQ(next.exit_code, 0) << next.Describe();
  EXPECT_EQ(LinkTarget(Launcher("kelvrin-next")), VersionDir("kelvrin-next", "3.0.1") + "/kelvrin-next");
  EXPECT_TRUE(FileExists(Launcher("kelvrin-next") + ".kelvrin-update"));
}

// What the manifest names is checked before its artifact is fetched.
TEST_F(ManagedInstall, RefusedSkillNameFetchesNothing) {
  // The skill name climbs out of the skills folder, so the manifest is refused before even the
  // versions folder is made.
  Serve(key_, Manifest("kelvrin", "2.1.0", "", "../../../.ssh"));
  EXPECT_EQ(Check().exit_code, 0);
  EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 0u);
  EXPECT_FALSE(Lexists(VersionDir("kelvrin", "2.1.0")));
  EXPECT_FALSE(Lexists(State() + "/versions"));
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", "2.0.1") + "/kelvrin");
}

// A version or name too long to be a folder's name is refused with the
// manifest, at every check, before anything is downloaded.
TEST_F(ManagedInstall, VersionsAndNamesTooLongForAFolderAreRefusedBeforeDownload) {
  std::string long_version = "3";
  while (long_version.size() < 20000) long_version += ".0";
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"a version of 20,000 characters", Manifest("kelvrin", long_version)},
      {"a version of 129 characters", Manifest("kelvrin", "3." + std::string(127, '0'))},
      {"a skill name of 129 characters", Manifest("kelvrin", "3.0.0", "", std::string(129, 's'))},
      {"a command name of 129 characters", Manifest(std::string(129, 'k'), "3.0.0")},
  };
  for (const auto& c : cases) {
    // Each case is checked twice with the stamp removed, so the refusal is shown to repeat at
    // every due check.
    for (int check = 0; check < 2; check++) {
      unlink((State() + "/last-update-check").c_str());
      Serve(key_, c.payload);
      auto r = Check();
      EXPECT_EQ(r.exit_code, 0) << c.name << r.Describe();
    }
    EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 0u) << c.name;
    EXPECT_FALSE(Lexists(State() + "/versions")) << c.name;
    EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", "2.0.1") + "/kelvrin") << c.name;
  }
  // At the bound, a version goes live.
  const std::string longest = "3." + std::string(126, '0');
  unlink((State() + "/last-update-check").c_str());
  Serve(key_, Manifest("kelvrin", longest));
  EXPECT_EQ(Check().exit_code, 0);
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", longest) + "/kelvrin");
}

// A stamp that is a link is replaced, not written through, and one that
// cannot be written stops the check before it fetches: neither makes every
// command check.
TEST_F(ManagedInstall, StampThatIsALinkOrCannotBeWritten) {
  // The manifest offers the installed version, so a fetch is the only trace a check leaves.
  Serve(key_, Manifest("kelvrin", "2.0.1"));
  const std::string stamp = State() + "/last-update-check";
  const std::string elsewhere = sb_.root() + "/old-stamp";
  ASSERT_TRUE(WriteFile(elsewhere, "x"));
  // The linked-to file's times are set to one second after the epoch; a check that judged the
  // stamp through the link would find it due every time.
  struct timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, elsewhere.c_str(), old, 0), 0);
  fs::create_directories(State());
  ASSERT_EQ(symlink(elsewhere.c_str(), stamp.c_str()), 0);
  // Of three checks only the first fetches, because it replaces the link with a regular file
  // holding a fresh time.
  for (int i = 0; i < 3; i++) EXPECT_EQ(Check().exit_code, 0);
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), 1u);
  EXPECT_EQ(ReadFile(elsewhere), "x") << "nothing written through the link";
  struct stat st {};
  ASSERT_EQ(lstat(stamp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  ASSERT_EQ(unlink(stamp.c_str()), 0);
  // A non-empty folder at the stamp's path cannot be replaced or written, so each check must stop
  // before fetching.
  fs::create_directories(stamp + "/in-the-way");
  for (int i = 0; i < 3; i++) EXPECT_EQ(Check().exit_code, 0);
  // The count stays at one from the earlier part, and no lock is left behind by the stopped
  // checks.
  EXPECT_EQ(svc_.Count("GET", "/m/manifest.json"), 1u);
  EXPECT_FALSE(Lexists(State() + "/.update.lock"));
}

TEST_F(ManagedInstall, UninstallRefusesForeignLauncher) {
  // Without its sidecar the launcher is not recognised as owned by this CLI.
  ASSERT_EQ(unlink((Launcher("kelvrin") + ".kelvrin-update").c_str()), 0);
  // The version binary is run directly, since the launcher is what is in question.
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
  // A releases endpoint with tag v2.0.2, an asset named for the platform and a checksums.txt in
  // "hex  name" form that matches the archive.
  svc_.Script("GET", "/api/repos/kelvrin-dev/kelvrin-cli/releases/latest",
              FakeResponse::Json(200, R"({"tag_name":"v2.0.2","assets":[{"name":")" + asset +
                                          R"(","browser_download_url":")" + svc_.url("/dl/" + asset) +
                                          R"("},{"name":"checksums.txt","browser_download_url":")" +
                                          svc_.url("/dl/checksums.txt") + R"("}]})"));
  std::string v1 = VersionDir("kelvrin", "2.0.1");
  std::string sidecar = ReadFile(Launcher("kelvrin") + ".kelvrin-update");
  // Points the update command at the fake releases API; the background check stays off.
  auto r = Run("kelvrin", {"update"}, true, {{"KELVRIN_UPDATE_API_BASE", svc_.url("/api")}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The new binary is written into the live 2.0.1 folder, whose path is reported, not into a new
  // version folder.
  EXPECT_EQ(r.out, "downloading " + asset + " ...\nupdated to 2.0.2 (" + v1 + "/kelvrin)\n");
  EXPECT_EQ(ReadFile(v1 + "/kelvrin"), "#!/bin/sh\necho 2.0.2\n");
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), v1 + "/kelvrin");
  // The launcher, its sidecar and the folder's metadata are left as the installer wrote them.
  EXPECT_EQ(ReadFile(Launcher("kelvrin") + ".kelvrin-update"), sidecar);
  EXPECT_EQ(ReadFile(v1 + "/.kelvrin-update"), MetadataBytes(c_));
  EXPECT_FALSE(Lexists(State())) << "update keeps no state";
}

TEST_F(ManagedInstall, HiddenVerbsNeedTheirExactArguments) {
  // One extra argument makes the check verb unknown: usage exit 2 and an error naming it.
  auto extra = Run("kelvrin", {"__kelvrin_check_update", "x"});
  EXPECT_EQ(extra.exit_code, 2) << extra.Describe();
  EXPECT_NE(extra.err.find("unknown command \"__kelvrin_check_update\""), std::string::npos) << extra.err;
  // With two arbitrary arguments the apply verb exits 0, prints nothing and makes no request to
  // the server.
  auto apply = Run("kelvrin", {"__kelvrin_apply_update", "a", "b"});
  EXPECT_EQ(apply.exit_code, 0);
  EXPECT_EQ(apply.out + apply.err, "");
  EXPECT_EQ(svc_.Requests().size(), 0u);
}

}  // namespace
}  // namespace kelvrin
