// Checks that come late, run as a user would: the check of a program that
// a later release replaced (a command begun before the update, a shell
// that ran it by its versioned path), a check that found itself due just
// before another ran the whole update, and one that comes after the
// installation was removed. Each compares the feed with what is live and
// reads again, once it holds the lock, whether there is anything to do.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "internal/base/fd.h"
#include "tests/selfupdate/managed_install.h"

namespace kelvrin {
namespace {

class LateCheck : public ManagedInstall {
 protected:
  LateCheck() { ServeEitherName(); }

  // One release archive that can go live under either name.
  void ServeEitherName() {
    artifact_ = MakeTarGz({{"kelvrin", '0', program_, 0755},
                           {"kelvrin-next", '0', program_, 0755},
                           {"skills/kelvrin-skill/SKILL.md", '0', "# kelvrin skill\n"},
                           {"skills/kelvrin-skill/.kelvrin-owner", '0', "e2e-owner\n"}});
    svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, artifact_));
  }

  // The program of version 2.0.1, run by its versioned path.
  std::string OldProgram() const { return VersionDir("kelvrin", "2.0.1") + "/kelvrin"; }
  RunOptions OldOptions() const {
    RunOptions opts;
    opts.env = {{"KELVRIN_TEST_AUTO_UPDATE_VERSION", "2.0.1"},
                {"KELVRIN_TEST_AUTO_UPDATE_PUBLIC_KEY", key_.public_b64}};
    return opts;
  }
  // A check started through the launcher while it still leads to 2.0.1,
  // stopped once it found the check due, before it takes the lock; it goes
  // on when its standard input ends.
  testing::Process StartStoppedCheck() {
    RunOptions opts = OldOptions();
    opts.env["KELVRIN_TEST_PAUSE_BEFORE_LOCK"] = "1";
    opts.keep_stdin_open = true;
    testing::Process p = sb_.Start(Launcher("kelvrin"), {"__kelvrin_check_update"}, opts);
    EXPECT_TRUE(p.WaitForStderr("paused before the lock")) << p.Stderr();
    return p;
  }
  size_t Manifests() { return svc_.Count("GET", "/m/manifest.json"); }
  size_t Downloads() { return svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"); }
};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// After a forward update, the older program's check, due, fetches the
// manifest, finds its release live already and downloads nothing: the
// live folder stays the very same.
TEST_F(LateCheck, TheOlderProgramsCheckLeavesTheLiveReleaseAlone) {
  Serve(key_, Manifest());
  ASSERT_EQ(Check().exit_code, 0);
  const std::string live = VersionDir("kelvrin", "2.1.0");
  ASSERT_EQ(LinkTarget(Launcher("kelvrin")), live + "/kelvrin");
  const ino_t before = InodeOf(live);
  ASSERT_NE(before, 0u);

  unlink((State() + "/last-update-check").c_str());
  auto old = sb_.Run(OldProgram(), {"__kelvrin_check_update"}, OldOptions());
  EXPECT_EQ(old.exit_code, 0) << old.Describe();
  EXPECT_EQ(Manifests(), 2u) << "the older program's check was due";
  EXPECT_EQ(Downloads(), 1u) << "the live release was downloaded again";
  EXPECT_EQ(InodeOf(live), before) << "the live folder was replaced";
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), live + "/kelvrin");
  EXPECT_EQ(ReadFile(sb_.home() + "/.claude/skills/kelvrin-skill/SKILL.md"), "# kelvrin skill\n");
  EXPECT_TRUE(FileExists(State() + "/last-update-check"));

  // A later release is still taken from what is live, by whichever
  // program checks.
  unlink((State() + "/last-update-check").c_str());
  Serve(key_, Manifest("kelvrin", "2.2.0"));
  auto later = sb_.Run(OldProgram(), {"__kelvrin_check_update"}, OldOptions());
  EXPECT_EQ(later.exit_code, 0) << later.Describe();
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", "2.2.0") + "/kelvrin");
  EXPECT_EQ(InodeOf(live), before) << "the release left stays as it was";
}

// A check that found itself due, then took the lock only after another
// check had run the whole update, does nothing: forward, and to a new
// name (whose old name the late check's program went by).
TEST_F(LateCheck, ADueCheckThatWaitedForTheLockDoesNothing) {
  struct Case {
    const char* what;
    const char* binary;
    const char* version;
  } cases[] = {{"forward", "kelvrin", "2.1.0"}, {"renamed", "kelvrin-next", "3.0.0"}};
  for (const Case& c : cases) {
    Reinstall();
    ServeEitherName();
    svc_.ClearRequests();
    Serve(key_, Manifest(c.binary, c.version));
    testing::Process late = StartStoppedCheck();
    ASSERT_EQ(Check().exit_code, 0) << c.what;
    const std::string live = VersionDir(c.binary, c.version);
    ASSERT_EQ(LinkTarget(Launcher(c.binary)), live + "/" + c.binary) << c.what;
    const ino_t before = InodeOf(live);

    late.CloseStdin();
    auto r = late.Wait();
    EXPECT_EQ(r.exit_code, 0) << c.what << r.Describe();
    EXPECT_EQ(Manifests(), 1u) << c.what;
    EXPECT_EQ(Downloads(), 1u) << c.what;
    EXPECT_EQ(InodeOf(live), before) << c.what << ": the live folder was replaced";
    EXPECT_EQ(LinkTarget(Launcher(c.binary)), live + "/" + c.binary) << c.what;
    EXPECT_EQ(ReadFile(sb_.home() + "/.claude/skills/kelvrin-skill/SKILL.md"), "# kelvrin skill\n") << c.what;
    EXPECT_FALSE(Lexists(State() + "/.update.lock")) << c.what;
  }
}

// uninstall --confirm waits for the checks' lock (here held by the test)
// and holds it while it removes the installation; a check that found
// itself due before the removal and takes the lock after it recreates
// nothing.
TEST_F(LateCheck, UninstallTakesTheChecksLock) {
  Serve(key_, Manifest());
  testing::Process late = StartStoppedCheck();

  fs::create_directories(State());
  base::OwnedFd held(open((State() + "/.update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(held.get(), 0);
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  RunOptions opts;
  opts.env = {{"KELVRIN_NO_AUTO_UPDATE", "1"}};
  testing::Process un = sb_.Start(Launcher("kelvrin"), {"uninstall", "--confirm"}, opts);
  ASSERT_TRUE(un.WaitForStderr("waiting for another kelvrin that is changing " + State())) << un.Stderr();
  EXPECT_TRUE(Lexists(Launcher("kelvrin"))) << "removed while a check held the lock";
  EXPECT_TRUE(FileExists(Launcher("kelvrin") + ".kelvrin-update"));
  held = base::OwnedFd(-1);
  auto removed = un.Wait();
  EXPECT_EQ(removed.exit_code, 0) << removed.Describe();
  EXPECT_EQ(removed.out, "kelvrin has been uninstalled.\n");
  EXPECT_FALSE(Lexists(Launcher("kelvrin")));
  EXPECT_FALSE(Lexists(State()));

  late.CloseStdin();
  auto r = late.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Manifests(), 0u);
  EXPECT_FALSE(Lexists(State())) << "the late check left its lock's folder";
  EXPECT_FALSE(Lexists(c_.installRoot + "/clis/kelvrin"));
  EXPECT_FALSE(Lexists(Launcher("kelvrin")));
  EXPECT_FALSE(Lexists(c_.skillsDir + "/kelvrin-skill"));
}

}  // namespace
}  // namespace kelvrin
