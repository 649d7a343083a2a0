/*
 * Tests for managed installations: the NUL-separated metadata file, the deprecation notice, the
 * four-hour check stamp, the state lock, the sweep of stale temporaries, the hidden verbs and the
 * background start, plus the trustedfs folder rules the updater relies on. The Managed fixture
 * saves the build settings and restores them after each test, and it gives each test a temporary
 * folder and its own environment. Ages are set on file times directly, and the same `now` is
 * passed to the code under test, so results do not depend on how long the run takes. Some cases
 * need root and are skipped otherwise.
 */
#include "internal/selfupdate/managed.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/environment.h"
#include "internal/selfupdate/background.h"
#include "internal/selfupdate/selfupdate_testing.h"
#include "internal/selfupdate/settings.h"
#include "internal/selfupdate/sweep.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/folder.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "internal/trustedfs/remove_tree.h"

namespace kelvrin::selfupdate {
namespace {

namespace fs = std::filesystem;
using kelvrin::testing::FileExists;
using kelvrin::testing::LinkTarget;
using kelvrin::testing::ListDir;
using kelvrin::testing::Lexists;
using kelvrin::testing::ReadFile;
using kelvrin::testing::TempDir;
using kelvrin::testing::WriteFile;
using testing::MetadataBytes;
using trustedfs::Fit;
using trustedfs::Folder;

// Whether a temporary file of a replaced file is left in `dir`.
bool TemporaryLeft(const std::string& dir) {
  // Replaced files are written under a name containing ".tmp-" first, so any such name left after
  // the call means the replacement did not clean up.
  for (const std::string& name : ListDir(dir)) {
    if (name.find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

// Restores the build settings after each test.
class Managed : public ::testing::Test {
 protected:
  Managed() : saved_(Settings()) {}
  // Runs after every test, including one that changed the settings through SetSettings.
  ~Managed() override { OverrideBuildSettings(saved_); }
  // Starts from the saved settings, so each call replaces only the version, public key and
  // ownership id and undoes any earlier SetSettings.
  void SetSettings(std::string version, std::string key, std::string owner) {
    BuildSettings s = saved_;
    s.autoUpdateVersion = std::move(version);
    s.autoUpdatePublicKey = std::move(key);
    s.autoUpdateOwnershipID = std::move(owner);
    OverrideBuildSettings(s);
  }
  // The ownership id "owner-1" is the one the metadata table matches against the embedded id.
  autoUpdateConfig Config() const {
    return {"https://releases.example", "https://releases.example/manifest.json", dir_.Join("root"),
            dir_.Join("bin"), dir_.Join("skills"), "owner-1"};
  }
  // Metadata at a path of its own, found through KELVRIN_UPDATE_CONFIG.
  std::string UseMetadata(const autoUpdateConfig& c) {
    std::string path = dir_.Join("meta/.kelvrin-update");
    EXPECT_TRUE(WriteFile(path, MetadataBytes(c)));
    // This is the first candidate loadAutoUpdateConfig tries, so it wins over anything beside the
    // test executable.
    env_.Set("KELVRIN_UPDATE_CONFIG", path);
    return path;
  }
  // Sets the file's time `age` before `now` (whole seconds, rounded to the
  // older one). A test that gives the same `now` to the code under test
  // gets the same answer however long the machine takes in between.
  static void SetAge(const std::string& path, std::chrono::seconds age, Clock::time_point now = Clock::now()) {
    auto t = now - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Both access and modification time are set to the same whole second.
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    // AT_SYMLINK_NOFOLLOW ages a link itself rather than what it points to, so a planted link can
    // be aged too.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  BuildSettings saved_;
  TempDir dir_;
  base::Environment env_;
};

TEST_F(Managed, ReadMetadataTable) {
  autoUpdateConfig good = Config();
  // Builds the bytes of the good config with one field changed.
  auto with = [&](auto edit) {
    autoUpdateConfig c = good;
    edit(c);
    return MetadataBytes(c);
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* embedded;  // autoUpdateOwnershipID
    std::string error;
  } cases[] = {
      {"six fields", MetadataBytes(good), "", ""},
      {"six fields, matching embedded id", MetadataBytes(good), "owner-1", ""},
      {"six fields, other embedded id", MetadataBytes(good), "owner-2", "update metadata ownership mismatch"},
      {"five fields without embedded id", MetadataBytes(good, true), "",
       "legacy update metadata requires an embedded ownership id"},
      {"five fields with embedded id", MetadataBytes(good, true), "owner-9", ""},
      {"no NUL after the last field", MetadataBytes(good).substr(0, MetadataBytes(good).size() - 1), "",
       "invalid update metadata"},
      {"eight pieces", MetadataBytes(good) + std::string("x\0", 2), "", "invalid update metadata"},
      {"relative install root", with([](auto& c) { c.installRoot = "root"; }), "", "relative path in update metadata"},
      {"empty skills dir", with([](auto& c) { c.skillsDir = ""; }), "", "relative path in update metadata"},
      {"ftp release base", with([](auto& c) { c.releaseBase = "ftp://x"; }), "",
       "invalid release base in update metadata"},
      {"upper-case scheme", with([](auto& c) { c.releaseBase = "HTTPS://x"; }), "", ""},
      {"empty manifest URL", with([](auto& c) { c.manifestURL = ""; }), "", ""},
      {"bad manifest URL", with([](auto& c) { c.manifestURL = "file:///etc/passwd"; }), "",
       "invalid update URL in update metadata"},
  };
  // Each case writes its own bytes to the same path, and the embedded id is set before the read
  // because the read compares against it.
  for (const auto& c : cases) {
    SetSettings("", "", c.embedded);
    std::string path = dir_.Join("case.meta");
    ASSERT_TRUE(WriteFile(path, c.bytes));
    auto got = readAutoUpdateConfig(path);
    // A successful read leaves an empty error message, which is why the good cases expect "".
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // Only the five-field (legacy) form takes its ownership id from the build, so only those cases
    // check that the id equals the embedded one.
    if (got.ok() && std::string(c.name).find("five") != std::string::npos) {
      EXPECT_EQ(got->ownershipID, c.embedded) << c.name;
    }
  }
}

TEST_F(Managed, WriteMetadataRoundTrip) {
  autoUpdateConfig c = Config();
  std::string path = dir_.Join("new/dir/.kelvrin-update");
  // The folders "new/dir" do not exist yet; the write must make them, and a falsy Error means
  // success.
  ASSERT_FALSE(writeAutoUpdateConfig(path, c));
  EXPECT_EQ(ReadFile(path), MetadataBytes(c));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file gets exactly 0600, the mode the metadata writer passes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(TemporaryLeft(dir_.Join("new/dir")));
  auto back = readAutoUpdateConfig(path);
  ASSERT_TRUE(back.ok());
  // A round trip through the reader proves that the written bytes split back into valid fields,
  // the last field included.
  EXPECT_EQ(back->skillsDir, c.skillsDir);
}

TEST_F(Managed, NoMetadataAnywhere) {
  env_.Unset("KELVRIN_UPDATE_CONFIG");
  // Without the variable, the only candidates sit beside the test executable, and none is expected
  // there.
  EXPECT_EQ(loadAutoUpdateConfig(env_).error().message(), "update metadata not found");
  // The notice swallows the load failure and gives an empty string.
  EXPECT_EQ(autoUpdateDeprecationNotice(env_), "");
  // A candidate that fails is passed over.
  env_.Set("KELVRIN_UPDATE_CONFIG", dir_.Join("missing"));
  // One candidate that cannot be read is not an error of its own; the search ends with "update
  // metadata not found".
  EXPECT_FALSE(loadAutoUpdateConfig(env_).ok());
}

TEST_F(Managed, DeprecationNoticeTable) {
  autoUpdateConfig c = Config();
  UseMetadata(c);
  std::string file = autoUpdateStateDir(c) + "/deprecation-message";
  struct Case {
    std::string stored;
    // Each stored text is trimmed, checked byte by byte, then wrapped with the warning line and
    // one final newline.
    std::string notice;
  } cases[] = {
      {"  Moved to kelvrin-next.\n", "Warning: kelvrin is deprecated.\nMoved to kelvrin-next.\n"},
      {"a\tb\nc", "Warning: kelvrin is deprecated.\na\tb\nc\n"},
      {"caf\xc3\xa9 \xff", "Warning: kelvrin is deprecated.\ncaf\xc3\xa9 \xff\n"},
      {std::string(4096, 'x'), "Warning: kelvrin is deprecated.\n" + std::string(4096, 'x') + "\n"},
      {std::string(4097, 'x'), ""},
      {"bad \x1b[31m", ""},
      {"del \x7f", ""},
      {" \n\t ", ""},
  };
  for (const auto& tc : cases) {
    // The same file is overwritten for each case, so a case never sees the text of the one before
    // it.
    ASSERT_TRUE(WriteFile(file, tc.stored));
    EXPECT_EQ(autoUpdateDeprecationNotice(env_), tc.notice) << tc.stored.substr(0, 20);
  }
}

TEST_F(Managed, CacheDeprecation) {
  autoUpdateConfig c = Config();
  std::string file = autoUpdateStateDir(c) + "/deprecation-message";
  // The message is trimmed before it is stored, and the state folder is made because the message
  // is not empty.
  ASSERT_FALSE(cacheAutoUpdateDeprecation("  use kelvrin-next  ", c));
  EXPECT_EQ(ReadFile(file), "use kelvrin-next");
  EXPECT_EQ(cacheAutoUpdateDeprecation("bell \a", c).message(), "manifest has an unsafe deprecation message");
  // A rejected message leaves the previously cached text untouched.
  EXPECT_EQ(ReadFile(file), "use kelvrin-next");
  // Text that trims to nothing removes the cached file instead of writing an empty one.
  ASSERT_FALSE(cacheAutoUpdateDeprecation(" ", c));
  EXPECT_FALSE(FileExists(file));
  // The notice file is already gone here, and removing it again is expected to succeed.
  EXPECT_FALSE(cacheAutoUpdateDeprecation("", c));  // missing is fine
}

TEST_F(Managed, CheckDueAtFourHours) {
  autoUpdateConfig c = Config();
  const auto now = Clock::now();
  // No stamp file exists yet, so a check is due.
  EXPECT_TRUE(autoUpdateCheckDue(now, c));  // no stamp
  ASSERT_FALSE(touchAutoUpdateState(c));
  std::string stamp = autoUpdateStateDir(c) + "/last-update-check";
  std::string text = ReadFile(stamp);
  // RFC 3339 at whole seconds, "YYYY-MM-DDTHH:MM:SSZ", has 20 characters, plus the newline makes
  // 21, and from index 19 on only "Z\n" remains.
  ASSERT_EQ(text.size(), 21u) << text;
  EXPECT_EQ(text.substr(19), "Z\n");
  // 3 h 59 min is 14340 s, below the 14400 s interval, so no check is due.
  SetAge(stamp, std::chrono::seconds(3 * 3600 + 59 * 60), now);
  EXPECT_FALSE(autoUpdateCheckDue(now, c));
  // 14400 s equals the interval, and the comparison is >=, so a check is due at exactly four
  // hours.
  SetAge(stamp, std::chrono::seconds(4 * 3600), now);
  EXPECT_TRUE(autoUpdateCheckDue(now, c));
}

// The lock is the kernel's on an open file: no age or clock makes another
// take it while its holder runs, only the holder lets it go (and its end
// does, killed or not), and a release never touches a lock taken after it.
TEST_F(Managed, LockIsHeldByItsHolderOnly) {
  autoUpdateConfig c = Config();
  const auto now = Clock::now();
  const std::string lock = autoUpdateStateDir(c) + "/.update.lock";
  // Whether another process takes the lock (and lets it go again).
  auto taken_elsewhere = [&] {
    // A child process is used because the lock belongs to an open file, and the test needs a
    // second holder that is not this process.
    return kelvrin::testing::RunInChild([&]() -> std::string {
      AutoUpdateLock other = acquireAutoUpdateLock(Clock::now(), c);
      if (!other.taken) return "not taken";
      other.release();
      return "";
    }) == "";
  };

  // The first take creates the state folder and the lock file.
  AutoUpdateLock first = acquireAutoUpdateLock(now, c);
  ASSERT_TRUE(first.taken);
  ASSERT_TRUE(FileExists(lock));
  struct {
    const char* name;
    std::function<void()> age;
    Clock::time_point at;
  } held[] = {
      {"at once", [] {}, now},
      {"past 600 s", [&] { SetAge(lock, std::chrono::seconds(601), now); }, now},
      {"after the clock jumped a day ahead", [] {}, now + std::chrono::hours(24)},
      {"a day old, the clock set back", [&] { SetAge(lock, std::chrono::hours(24), now); },
       now - std::chrono::hours(1)},
  };
  for (const auto& h : held) {
    SCOPED_TRACE(h.name);
    h.age();
    // A second take from the same process, through a new open file, is refused as well.
    EXPECT_FALSE(acquireAutoUpdateLock(h.at, c).taken);
    EXPECT_FALSE(taken_elsewhere());
    EXPECT_TRUE(FileExists(lock));
  }

  first.release();
  // The holder deletes the lock file while it still holds the lock, so releasing it leaves no name
  // behind.
  EXPECT_FALSE(FileExists(lock)) << "its holder removes it as it lets go";
  AutoUpdateLock second = acquireAutoUpdateLock(now, c);
  ASSERT_TRUE(second.taken);
  // The first lock's holder has already let go, so calling its release again must not remove the
  // file the second one now holds.
  first.release();  // a second release of the first lets nothing go
  EXPECT_TRUE(FileExists(lock));
  EXPECT_FALSE(taken_elsewhere()) << "the second still holds it";
  second.release();
  // Once the second lets go, another process can take the lock and release it.
  EXPECT_TRUE(taken_elsewhere());

  // A holder killed while it holds the lock holds it no more.
  ASSERT_TRUE(kelvrin::testing::KillChildAtStop([&](const std::function<void()>& stop) {
    AutoUpdateLock mine = acquireAutoUpdateLock(Clock::now(), c);
    if (mine.taken) stop();
  }));
  AutoUpdateLock after_kill = acquireAutoUpdateLock(now, c);
  // The kernel drops the lock when the killed process's files close, with no release call made.
  EXPECT_TRUE(after_kill.taken);
  after_kill.release();
  AutoUpdateLock none;
  // A default AutoUpdateLock holds an empty function, so calling release on it does nothing.
  none.release();  // a lock not taken releases nothing
}

// The updater's downloads and unpacked releases are named at random with
// six letters or digits; the sweep takes what is named exactly so once
// stale, and no look-alike (a name of another length, another ending, a
// file where a folder is made).
TEST_F(Managed, SweepStaleTemporaries) {
  autoUpdateConfig c = Config();
  std::string state = autoUpdateStateDir(c), staging = autoUpdateStagingDir(c);
  struct Case {
    std::string path;
    bool folder;
    bool stale;
    bool swept;
  };
  // ".update-" or ".download-" followed by exactly six letters or digits is the updater's own
  // name, for example ".update-old123"; ".update-old" has three characters, ".update-old1234" has
  // seven, and "old12-" contains a '-'.
  const std::vector<Case> cases = {
      {staging + "/.update-old123", true, true, true},
      {staging + "/.update-new123", true, false, false},
      {staging + "/.update-file12", false, true, false},
      {staging + "/.update-old", true, true, false},
      {staging + "/.update-old1234", true, true, false},
      {state + "/.download-old123.tar.gz", false, true, true},
      {state + "/.download-new123.tar.gz", false, false, false},
      {state + "/.download-old123.zip", false, true, false},
      {state + "/.download-old.tar.gz", false, true, false},
      {state + "/.download-old12-.tar.gz", false, true, false},
  };
  for (const Case& k : cases) {
    if (k.folder) {
      // Each folder gets a subfolder, so sweeping it means removing a non-empty tree.
      std::filesystem::create_directories(k.path + "/deep");
    } else {
      std::filesystem::create_directories(std::filesystem::path(k.path).parent_path());
      ASSERT_TRUE(WriteFile(k.path, "x"));
    }
    // 7200 s is past kTempStale (3600 s); cases that are not stale keep their creation time and
    // stay.
    if (k.stale) SetAge(k.path, std::chrono::seconds(7200));
  }
  sweepStaleAutoUpdateTemps(Clock::now(), c, env_);
  for (const Case& k : cases) EXPECT_EQ(FileExists(k.path), !k.swept) << k.path;
}

// A run killed while it replaced a file of the state folder, or a
// launcher's metadata, leaves the temporary file it was writing, and one
// killed while it copied or removed a skill the folder it was working in:
// the sweep removes those of the updater's own files and folders once
// stale, and nothing else.
TEST_F(Managed, SweepStaleTemporariesOfReplacedFiles) {
  autoUpdateConfig c = Config();
  const std::string state = autoUpdateStateDir(c), bin = c.launcherDir, skills = c.skillsDir;
  // The agent skills folder is found through HOME, so the sweep takes its environment from env_.
  env_.Set("HOME", dir_.Join("home"));
  const std::string agent = dir_.Join("home/.claude/skills");
  for (const std::string& d : {state, bin, skills, agent}) fs::create_directories(d);
  const Clock::time_point now = Clock::now();
  struct Case {
    std::string path;
    bool folder;
    std::chrono::seconds age;
    bool swept;
  } cases[] = {
      {state + "/.last-update-check.tmp-Ab3dE9", false, std::chrono::seconds(3600), true},
      {state + "/.activation.tmp-zzzzzz", false, std::chrono::seconds(7200), true},
      {state + "/.forced-moves.tmp-Q1w2E3", false, std::chrono::seconds(60), false},
      {state + "/.activation.tmp-short", false, std::chrono::seconds(7200), false},
      {state + "/.activation.tmp-a_b-c!", false, std::chrono::seconds(7200), false},
      {state + "/.folder.tmp-Ab3dE9", true, std::chrono::seconds(7200), false},
      {state + "/activation.tmp-Ab3dE9", false, std::chrono::seconds(7200), false},
      {bin + "/.kelvrin.kelvrin-update.tmp-Xy12Zq", false, std::chrono::seconds(7200), true},
      {bin + "/.kelvrin.kelvrin-update.tmp-Xy12Zr", false, std::chrono::seconds(60), false},
      {bin + "/.notes.tmp-Xy12Zq", false, std::chrono::seconds(7200), false},
      {bin + "/kelvrin", false, std::chrono::seconds(7200), false},
      {skills + "/.skill-Ab3dE9", true, std::chrono::seconds(3600), true},
      {skills + "/.kelvrin-removed-Q1w2E3", true, std::chrono::seconds(7200), true},
      {agent + "/.kelvrin-removed-zZ9yX8", true, std::chrono::seconds(7200), true},
      {agent + "/.skill-Q1w2E3", true, std::chrono::seconds(7200), true},
      {agent + "/.skill-Xy12Zq", true, std::chrono::seconds(60), false},
      {skills + "/.kelvrin-removed-Xy12Zq", true, std::chrono::seconds(60), false},
      {skills + "/.skill-Ab3dE", true, std::chrono::seconds(7200), false},
      {agent + "/.kelvrin-removed-a_b-c!", true, std::chrono::seconds(7200), false},
      {agent + "/.kelvrin-removed-Ab3dE9.old", true, std::chrono::seconds(7200), false},
      {skills + "/.skill-Ab3dE8", false, std::chrono::seconds(7200), false},
      {agent + "/kelvrin-skill", true, std::chrono::seconds(7200), false},
      {state + "/.skill-Ab3dE9", true, std::chrono::seconds(7200), false},
  };
  for (const auto& k : cases) {
    if (k.folder) {
      // Cut short: something of what was copied or removed is left in it.
      ASSERT_TRUE(WriteFile(k.path + "/SKILL.md", "x")) << k.path;
      SetAge(k.path + "/SKILL.md", k.age, now);
    } else {
      ASSERT_TRUE(WriteFile(k.path, "x")) << k.path;
    }
    // The folder, or the file, is aged last, after anything written inside it.
    SetAge(k.path, k.age, now);
  }
  // Another user's, in a folder this user can write (only root can make
  // one here): never this user's leftover.
  const std::string theirs = agent + "/.kelvrin-removed-Th31rs";
  const bool as_root = geteuid() == 0;
  if (as_root) {
    ASSERT_TRUE(WriteFile(theirs + "/SKILL.md", "x"));
    // Only root can give a folder to another uid (65534 here) inside this user's tree.
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    SetAge(theirs, std::chrono::seconds(7200), now);
  }
  sweepStaleAutoUpdateTemps(now, c, env_);
  for (const auto& k : cases) EXPECT_EQ(Lexists(k.path), !k.swept) << k.path;
  if (as_root) {
    // A fitting name that is stale but owned by another user is never swept.
    EXPECT_TRUE(Lexists(theirs));
  }
}

TEST_F(Managed, HiddenVerbs) {
  // With no version set, the check verb returns at once, so calling it here has no side effects.
  SetSettings("", "", "");  // the check verb does nothing without settings
  struct Case {
    std::vector<std::string> args;
    bool handled;
  } cases[] = {
      {{"__kelvrin_check_update"}, true},
      {{"__kelvrin_uninstall"}, true},
      {{"__kelvrin_apply_update", "a"}, true},
      {{"__kelvrin_apply_update", "a", "b"}, true},
      {{"__kelvrin_apply_update"}, false},
      {{"__kelvrin_apply_update", "a", "b", "c"}, false},
      {{"__kelvrin_check_update", "x"}, false},
      {{"__kelvrin_uninstall", "x"}, false},
      {{"version"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // A handled verb gives a value; an unhandled one gives nullopt, so the caller goes on with
    // normal command handling.
    EXPECT_EQ(RunAutoUpdateHelper(c.args, env_).has_value(), c.handled) << (c.args.empty() ? "" : c.args[0]) << " " << c.args.size();
  }
}

TEST_F(Managed, StartsBackgroundCheckOnlyWhenDue) {
  std::vector<std::vector<std::string>> started;
  StartHelperFunc saved = startAutoUpdateHelper;
  // The global starter is swapped for a recorder, so no process is started and each start's
  // arguments are kept.
  startAutoUpdateHelper = [&](const std::string& exe, const std::vector<std::string>& args,
                              const base::Environment&) {
    EXPECT_FALSE(exe.empty());
    started.push_back(args);
    return Error();
  };
  autoUpdateConfig c = Config();
  UseMetadata(c);
  auto starts = [&] {
    started.clear();
    runAutoUpdate(env_);
    return started.size();
  };
  SetSettings("", "", "");
  EXPECT_EQ(starts(), 0u) << "no version in the build";
  SetSettings("2.0.1", "", "");
  // With a version set and no stamp yet, exactly one check is started with the hidden check verb.
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(started[0], std::vector<std::string>{"__kelvrin_check_update"});
  env_.Set("KELVRIN_NO_AUTO_UPDATE", "1");
  EXPECT_EQ(starts(), 0u);
  // Only "1" turns checks off here; "true" does not, and a check starts.
  env_.Set("KELVRIN_NO_AUTO_UPDATE", "true");
  EXPECT_EQ(starts(), 1u);
  ASSERT_FALSE(touchAutoUpdateState(c));
  // A stamp written just now is younger than four hours, so nothing starts.
  EXPECT_EQ(starts(), 0u) << "stamp is fresh";
  SetAge(autoUpdateStateDir(c) + "/last-update-check", std::chrono::seconds(4 * 3600));
  EXPECT_EQ(starts(), 1u);
  autoUpdateConfig no_manifest = c;
  no_manifest.manifestURL = "";
  UseMetadata(no_manifest);
  // Metadata with an empty manifest URL is valid, but no check is started for it.
  EXPECT_EQ(starts(), 0u) << "no manifest URL";
  // The real starter is put back so that later tests use it.
  startAutoUpdateHelper = saved;
}

// The installation's folders, as the updater opens them: walked and
// checked, made where missing, read and written relative to the open
// folder, never through a link.
TEST(InstallFolder, MakesMissingFoldersAndFollowsOwnLinks) {
  TempDir dir;
  // A mode given to Open makes each missing folder on the way, and the last one gets exactly 0750.
  auto made = Folder::Open(dir.Join("a/b/c"), 0750);
  ASSERT_TRUE(made.ok()) << made.error().message();
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(made->path(), dir.Join("a/b/c"));
  // This user's link, at the end or on the way, leads on; where it leads
  // is made when missing.
  ASSERT_EQ(symlink(dir.Join("target").c_str(), dir.Join("link").c_str()), 0);
  // The link is this user's, so Open follows it and makes the missing target folder and "x" inside
  // it.
  auto linked = Folder::Open(dir.Join("link/x"), 0755);
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  EXPECT_TRUE(fs::is_directory(dir.Join("target/x")));
  // Without a mode nothing is made, so a missing folder is an error.
  EXPECT_FALSE(Folder::Open(dir.Join("missing")).ok());
  ASSERT_TRUE(WriteFile(dir.Join("file"), "x"));
  EXPECT_FALSE(Folder::Open(dir.Join("file"), 0755).ok());
  // A regular file cannot be opened as a folder, or passed through on the way to one, even when
  // folders may be made.
  EXPECT_FALSE(Folder::Open(dir.Join("file/sub"), 0755).ok());
}

// What the updater takes for no folder at a path: nothing there at all,
// or, where it looks for skills, anything that holds none.
TEST(InstallFolder, WhatCountsAsNoFolder) {
  TempDir dir;
  fs::create_directories(dir.Join("folder"));
  ASSERT_TRUE(WriteFile(dir.Join("file"), "x"));
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir.Join("fifo").c_str(), dir.Join("to-fifo").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("gone").c_str(), dir.Join("to-nothing").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("folder").c_str(), dir.Join("to-folder").c_str()), 0);
  // The link points to itself, so resolving it loops.
  ASSERT_EQ(symlink(dir.Join("loop").c_str(), dir.Join("loop").c_str()), 0);
  enum Got { kFolder, kNone, kError };
  struct Case {
    const char* name;
    Got nothing;            // with NoFolderWhere::kNothing
    Got nothing_or_other;   // with NoFolderWhere::kNothingOrNoFolder
  } cases[] = {
      {"folder", kFolder, kFolder},       {"to-folder", kFolder, kFolder}, {"missing", kNone, kNone},
      {"missing/deeper", kNone, kNone},   {"to-nothing", kNone, kNone},    {"file", kError, kNone},
      {"file/deeper", kError, kNone},     {"fifo", kError, kNone},         {"to-fifo", kError, kNone},
      {"loop", kError, kNone},
  };
  for (const auto& c : cases) {
    for (NoFolderWhere none : {NoFolderWhere::kNothing, NoFolderWhere::kNothingOrNoFolder}) {
      const Got want = none == NoFolderWhere::kNothing ? c.nothing : c.nothing_or_other;
      auto got = openInstallFolderIfThere(dir.Join(c.name), none);
      // Three outcomes are told apart: an error, a valid folder, or an empty Folder whose valid()
      // is false.
      const Got was = !got.ok() ? kError : got->valid() ? kFolder : kNone;
      EXPECT_EQ(was, want) << c.name << " " << static_cast<int>(none) << ": " << got.error().message();
    }
  }
}

TEST(InstallFolder, AnotherUsersPartIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir dir;
  // The temporary folder is opened up so the other uid can reach its subfolders.
  chmod(dir.path().c_str(), 0755);
  fs::create_directories(dir.Join("theirs"));
  ASSERT_EQ(chown(dir.Join("theirs").c_str(), 65534, 65534), 0);
  fs::create_directories(dir.Join("open"));
  // Mode 0777 without the sticky bit lets any user replace what is inside, so Open refuses it.
  chmod(dir.Join("open").c_str(), 0777);
  fs::create_directories(dir.Join("sticky"));
  chmod(dir.Join("sticky").c_str(), 01777);
  fs::create_directories(dir.Join("mine"));
  // The other user plants a link and a folder inside the sticky folder, where anyone may create
  // names.
  std::string planted = kelvrin::testing::RunAsUser(65534, [&]() -> std::string {
    if (symlink(dir.Join("mine").c_str(), dir.Join("sticky/their-link").c_str()) != 0) return "symlink";
    return mkdir(dir.Join("sticky/their-folder").c_str(), 0755) == 0 ? "" : "mkdir";
  });
  // The helper reports "skip:" when it cannot run as the other user, and the test is skipped then.
  if (planted.rfind("skip:", 0) == 0) GTEST_SKIP() << planted;
  ASSERT_EQ(planted, "");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.Join("theirs"), "open " + dir.Join("theirs") + ": the folder " + dir.Join("theirs") + " is owned by"},
      {dir.Join("theirs/sub"), "open " + dir.Join("theirs/sub") + ": the folder " + dir.Join("theirs") + " is owned by"},
      {dir.Join("open"), "open " + dir.Join("open") + ": the folder " + dir.Join("open") + " (owned by"},
      {dir.Join("open/sub"), "open " + dir.Join("open/sub") + ": the folder " + dir.Join("open") + " (owned by"},
      {dir.Join("sticky/their-link"), "open " + dir.Join("sticky/their-link") + ": a link owned by"},
      {dir.Join("sticky/their-folder"),
       "open " + dir.Join("sticky/their-folder") + ": the folder " + dir.Join("sticky/their-folder") + " is owned by"},
  };
  for (const auto& c : cases) {
    auto got = Folder::Open(c.path, 0755);
    ASSERT_FALSE(got.ok()) << c.path;
    // Only the start of each message is compared, because the owner details that follow depend on
    // the system.
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
  }
  // The refusal comes before anything is made, so no "sub" folder appears inside the other user's
  // folder.
  EXPECT_FALSE(Lexists(dir.Join("theirs/sub")));
  // The sticky folder itself is root's and the new "mine" is this user's, so creation under a
  // sticky world-writable folder is allowed.
  EXPECT_TRUE(Folder::Open(dir.Join("sticky/mine"), 0755).ok()) << "a sticky folder writable by all passes";
}

TEST(InstallFolder, ReadsOnlyRegularFilesWithoutWaiting) {
  TempDir dir;
  auto folder = Folder::Open(dir.path());
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(WriteFile(dir.Join("file"), "text"));
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir.Join("file").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/stdin", dir.Join("stdin").c_str()), 0);
  fs::create_directories(dir.Join("folder"));
  auto read = [&](const char* name, size_t limit) { return folder->ReadFile(name, limit, Fit::kThisUserOrRoot); };
  EXPECT_EQ(*read("file", 4), "text");
  // The limit is the largest size allowed: four bytes fit under 4, and 3 is too small.
  EXPECT_EQ(read("file", 3).error().message(), "read " + dir.Join("file") + ": file too large");
  // Opening a FIFO for reading normally blocks until a writer appears, so it must be refused
  // without blocking or the test would hang.
  EXPECT_EQ(read("fifo", 10).error().message(), "open " + dir.Join("fifo") + ": not a regular file");
  EXPECT_EQ(read("folder", 10).error().message(), "open " + dir.Join("folder") + ": not a regular file");
  for (const char* link : {"link", "stdin"}) {
    // A link is refused even when it leads to a regular file, and the link to /dev/stdin is never
    // followed.
    EXPECT_EQ(read(link, 10).error().message(), "open " + dir.Join(link) + ": a symbolic link, not a regular file");
  }
}

// A side file left (or planted as a link) by an earlier run is never
// written through, no temporary file stays, and the file gets exactly its
// mode, whatever the umask.
TEST(InstallFolder, ReplacedFileTakesItsModeAndNoPlantedSideFile) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("elsewhere"), "keep"));
  ASSERT_TRUE(WriteFile(dir.Join("kelvrin"), "old"));
  // A link sits at a side name beside the target, pointing at a file that must stay untouched.
  ASSERT_EQ(symlink(dir.Join("elsewhere").c_str(), dir.Join("kelvrin.new").c_str()), 0);
  auto folder = Folder::Open(dir.path());
  ASSERT_TRUE(folder.ok());
  // With umask 077 a newly created file would lose its group and other bits, so 0755 shows the
  // mode is applied exactly.
  mode_t old_mask = umask(077);
  Error err = trustedfs::ReplaceFileIn(*folder, "kelvrin", "new", 0755);
  umask(old_mask);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(dir.Join("kelvrin")), "new");
  EXPECT_EQ(ReadFile(dir.Join("elsewhere")), "keep");
  // The planted side link is left as it was, pointing to the same target.
  EXPECT_EQ(LinkTarget(dir.Join("kelvrin.new")), dir.Join("elsewhere"));
  EXPECT_FALSE(TemporaryLeft(dir.path()));
  struct stat st {};
  ASSERT_EQ(lstat(dir.Join("kelvrin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(InstallFolder, WritesAndRemovesNeverThroughLinks) {
  TempDir dir;
  fs::create_directories(dir.Join("in/tree/deep"));
  fs::create_directories(dir.Join("outside"));
  ASSERT_TRUE(WriteFile(dir.Join("outside/keep"), "kept"));
  ASSERT_TRUE(WriteFile(dir.Join("in/tree/deep/f"), "x"));
  ASSERT_EQ(symlink(dir.Join("outside").c_str(), dir.Join("in/tree/to-outside").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("outside/keep").c_str(), dir.Join("in/stamp").c_str()), 0);
  auto in = Folder::Open(dir.Join("in"));
  ASSERT_TRUE(in.ok());
  // Replaced, not written through.
  ASSERT_FALSE(trustedfs::ReplaceFileIn(*in, "stamp", "new", 0600));
  EXPECT_EQ(ReadFile(dir.Join("in/stamp")), "new");
  // An empty link target shows that "stamp" is now a regular file and no longer a link.
  EXPECT_EQ(LinkTarget(dir.Join("in/stamp")), "");
  EXPECT_EQ(ReadFile(dir.Join("outside/keep")), "kept");
  EXPECT_FALSE(TemporaryLeft(dir.Join("in")));
  // Removed with the links in it, never what they lead to.
  ASSERT_FALSE(trustedfs::RemoveTree(*in, "tree"));
  EXPECT_FALSE(Lexists(dir.Join("in/tree")));
  EXPECT_EQ(ReadFile(dir.Join("outside/keep")), "kept");
  EXPECT_FALSE(trustedfs::RemoveTree(*in, "tree")) << "nothing there is no error";
  ASSERT_EQ(symlink(dir.Join("outside").c_str(), dir.Join("in/link").c_str()), 0);
  // A link given by name is removed itself, not the folder it leads to.
  ASSERT_FALSE(trustedfs::RemoveTree(*in, "link"));
  EXPECT_FALSE(Lexists(dir.Join("in/link")));
  EXPECT_TRUE(FileExists(dir.Join("outside/keep")));

  auto made = in->MakeTempSub(".update-");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->rfind(".update-", 0), 0u);
  // ".update-" is 8 characters and the random part is 6, making 14.
  EXPECT_EQ(made->size(), 14u);
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("in/" + *made).c_str(), &st), 0);
  // The temporary folder is private to this user, mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    // Removed when it goes out of scope, unless disarmed.
    RemoveAtExit kept{*in, *made};
    // Disarmed, the destructor leaves the folder in place.
    kept.armed = false;
  }
  EXPECT_TRUE(Lexists(dir.Join("in/" + *made)));
  { RemoveAtExit gone{*in, *made}; }
  EXPECT_FALSE(Lexists(dir.Join("in/" + *made)));
  auto fd = in->CreateUnnamedFile(".download-", ".tar.gz");
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(fstat(fd->get(), &st), 0);
  // The file is open but has no name, so it leaves nothing behind if the process dies.
  EXPECT_EQ(st.st_nlink, 0u) << "no name leads to it";
}

}  // namespace
}  // namespace kelvrin::selfupdate

namespace kelvrin::selfupdate {
namespace {

TEST(DefaultStarter, StartsDetachedWithNullStreams) {
  TempDir dir;
  std::string marker = dir.Join("started");
  // The child's environment is the one given.
  const base::Environment env{{"KELVRIN_CHILD_MARK", "given"}};
  // The shell writes noise to its stdout, and writes the marker only when its stdin is not a
  // terminal, using the variable from the given environment.
  ASSERT_FALSE(defaultStartAutoUpdateHelper(
      "/bin/sh", {"-c", "echo noise; [ -t 0 ] || echo \"ok $KELVRIN_CHILD_MARK\" > " + marker}, env));
  // The starter never waits; the test waits for the child's file instead.
  for (int i = 0; i < 3000 && ReadFile(marker).empty(); i++) usleep(10000);
  EXPECT_EQ(ReadFile(marker), "ok given\n");
  // A program that cannot be started gives an error back to the caller.
  EXPECT_FALSE(defaultStartAutoUpdateHelper(dir.Join("missing-program"), {}, env).ok());
}

}  // namespace
}  // namespace kelvrin::selfupdate
