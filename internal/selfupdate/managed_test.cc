#include "internal/selfupdate/managed.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/environment.h"
#include "internal/selfupdate/selfupdate_testing.h"
#include "internal/selfupdate/settings.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::selfupdate {
namespace {

using kelvrin::testing::FileExists;
using kelvrin::testing::ReadFile;
using kelvrin::testing::TempDir;
using kelvrin::testing::WriteFile;
using testing::MetadataBytes;

// Restores the build settings after each test.
class Managed : public ::testing::Test {
 protected:
  Managed() : saved_(Settings()) {}
  ~Managed() override { OverrideBuildSettings(saved_); }
  void SetSettings(std::string version, std::string key, std::string owner) {
    BuildSettings s = saved_;
    s.autoUpdateVersion = std::move(version);
    s.autoUpdatePublicKey = std::move(key);
    s.autoUpdateOwnershipID = std::move(owner);
    OverrideBuildSettings(s);
  }
  autoUpdateConfig Config() const {
    return {"https://releases.example", "https://releases.example/manifest.json", dir_.Join("root"),
            dir_.Join("bin"), dir_.Join("skills"), "owner-1"};
  }
  // Metadata at a path of its own, found through KELVRIN_UPDATE_CONFIG.
  std::string UseMetadata(const autoUpdateConfig& c) {
    std::string path = dir_.Join("meta/.kelvrin-update");
    EXPECT_TRUE(WriteFile(path, MetadataBytes(c)));
    env_.Set("KELVRIN_UPDATE_CONFIG", path);
    return path;
  }
  // Sets the file's time `age` before `now` (whole seconds, rounded to the
  // older one). A test that gives the same `now` to the code under test
  // gets the same answer however long the machine takes in between.
  static void SetAge(const std::string& path, std::chrono::seconds age, Clock::time_point now = Clock::now()) {
    auto t = now - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  BuildSettings saved_;
  TempDir dir_;
  base::Environment env_;
};

TEST_F(Managed, ReadMetadataTable) {
  autoUpdateConfig good = Config();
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
  for (const auto& c : cases) {
    SetSettings("", "", c.embedded);
    std::string path = dir_.Join("case.meta");
    ASSERT_TRUE(WriteFile(path, c.bytes));
    auto got = readAutoUpdateConfig(path);
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    if (got.ok() && std::string(c.name).find("five") != std::string::npos) {
      EXPECT_EQ(got->ownershipID, c.embedded) << c.name;
    }
  }
}

TEST_F(Managed, WriteMetadataRoundTrip) {
  autoUpdateConfig c = Config();
  std::string path = dir_.Join("new/dir/.kelvrin-update");
  ASSERT_FALSE(writeAutoUpdateConfig(path, c));
  EXPECT_EQ(ReadFile(path), MetadataBytes(c));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(FileExists(path + ".new"));
  auto back = readAutoUpdateConfig(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->skillsDir, c.skillsDir);
}

TEST_F(Managed, NoMetadataAnywhere) {
  env_.Unset("KELVRIN_UPDATE_CONFIG");
  EXPECT_EQ(loadAutoUpdateConfig(env_).error().message(), "update metadata not found");
  EXPECT_EQ(autoUpdateDeprecationNotice(env_), "");
  // A candidate that fails is passed over.
  env_.Set("KELVRIN_UPDATE_CONFIG", dir_.Join("missing"));
  EXPECT_FALSE(loadAutoUpdateConfig(env_).ok());
}

TEST_F(Managed, DeprecationNoticeTable) {
  autoUpdateConfig c = Config();
  UseMetadata(c);
  std::string file = autoUpdateStateDir(c) + "/deprecation-message";
  struct Case {
    std::string stored;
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
    ASSERT_TRUE(WriteFile(file, tc.stored));
    EXPECT_EQ(autoUpdateDeprecationNotice(env_), tc.notice) << tc.stored.substr(0, 20);
  }
}

TEST_F(Managed, CacheDeprecation) {
  autoUpdateConfig c = Config();
  std::string file = autoUpdateStateDir(c) + "/deprecation-message";
  ASSERT_FALSE(cacheAutoUpdateDeprecation("  use kelvrin-next  ", c));
  EXPECT_EQ(ReadFile(file), "use kelvrin-next");
  EXPECT_EQ(cacheAutoUpdateDeprecation("bell \a", c).message(), "manifest has an unsafe deprecation message");
  EXPECT_EQ(ReadFile(file), "use kelvrin-next");
  ASSERT_FALSE(cacheAutoUpdateDeprecation(" ", c));
  EXPECT_FALSE(FileExists(file));
  EXPECT_FALSE(cacheAutoUpdateDeprecation("", c));  // missing is fine
}

TEST_F(Managed, CheckDueAtFourHours) {
  autoUpdateConfig c = Config();
  const auto now = Clock::now();
  EXPECT_TRUE(autoUpdateCheckDue(now, c));  // no stamp
  ASSERT_FALSE(touchAutoUpdateState(c));
  std::string stamp = autoUpdateStateDir(c) + "/last-update-check";
  std::string text = ReadFile(stamp);
  ASSERT_EQ(text.size(), 21u) << text;
  EXPECT_EQ(text.substr(19), "Z\n");
  SetAge(stamp, std::chrono::seconds(3 * 3600 + 59 * 60), now);
  EXPECT_FALSE(autoUpdateCheckDue(now, c));
  SetAge(stamp, std::chrono::seconds(4 * 3600), now);
  EXPECT_TRUE(autoUpdateCheckDue(now, c));
}

TEST_F(Managed, LockStaleness) {
  autoUpdateConfig c = Config();
  const auto now = Clock::now();
  AutoUpdateLock first = acquireAutoUpdateLock(now, c);
  ASSERT_TRUE(first.taken);
  std::string lock = autoUpdateStateDir(c) + "/update.lock";
  EXPECT_FALSE(acquireAutoUpdateLock(now, c).taken);
  SetAge(lock, std::chrono::seconds(599), now);
  EXPECT_FALSE(acquireAutoUpdateLock(now, c).taken);
  SetAge(lock, std::chrono::seconds(601), now);
  AutoUpdateLock second = acquireAutoUpdateLock(now, c);
  EXPECT_TRUE(second.taken);
  second.release();
  EXPECT_FALSE(FileExists(lock));
  AutoUpdateLock none;
  none.release();  // a lock not taken releases nothing
}

TEST_F(Managed, SweepStaleTemporaries) {
  autoUpdateConfig c = Config();
  std::string state = autoUpdateStateDir(c), staging = autoUpdateStagingDir(c);
  std::filesystem::create_directories(staging + "/.update-old/deep");
  std::filesystem::create_directories(staging + "/.update-new");
  ASSERT_TRUE(WriteFile(staging + "/.update-file", "x"));
  ASSERT_TRUE(WriteFile(state + "/.download-old.tar.gz", "x"));
  ASSERT_TRUE(WriteFile(state + "/.download-new.tar.gz", "x"));
  ASSERT_TRUE(WriteFile(state + "/.download-old.zip", "x"));
  for (const char* p : {"/.download-old.tar.gz", "/.download-old.zip"}) SetAge(state + p, std::chrono::seconds(3600));
  SetAge(staging + "/.update-old", std::chrono::seconds(7200));
  SetAge(staging + "/.update-file", std::chrono::seconds(7200));
  sweepStaleAutoUpdateTemps(Clock::now(), c);
  EXPECT_FALSE(FileExists(state + "/.download-old.tar.gz"));
  EXPECT_TRUE(FileExists(state + "/.download-new.tar.gz"));
  EXPECT_TRUE(FileExists(state + "/.download-old.zip"));
  EXPECT_FALSE(FileExists(staging + "/.update-old"));
  EXPECT_TRUE(FileExists(staging + "/.update-new"));
  EXPECT_TRUE(FileExists(staging + "/.update-file"));
}

TEST_F(Managed, HiddenVerbs) {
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
    EXPECT_EQ(RunAutoUpdateHelper(c.args, env_).has_value(), c.handled) << (c.args.empty() ? "" : c.args[0]) << " " << c.args.size();
  }
}

TEST_F(Managed, StartsBackgroundCheckOnlyWhenDue) {
  std::vector<std::vector<std::string>> started;
  StartHelperFunc saved = startAutoUpdateHelper;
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
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(started[0], std::vector<std::string>{"__kelvrin_check_update"});
  env_.Set("KELVRIN_NO_AUTO_UPDATE", "1");
  EXPECT_EQ(starts(), 0u);
  env_.Set("KELVRIN_NO_AUTO_UPDATE", "true");
  EXPECT_EQ(starts(), 1u);
  ASSERT_FALSE(touchAutoUpdateState(c));
  EXPECT_EQ(starts(), 0u) << "stamp is fresh";
  SetAge(autoUpdateStateDir(c) + "/last-update-check", std::chrono::seconds(4 * 3600));
  EXPECT_EQ(starts(), 1u);
  autoUpdateConfig no_manifest = c;
  no_manifest.manifestURL = "";
  UseMetadata(no_manifest);
  EXPECT_EQ(starts(), 0u) << "no manifest URL";
  startAutoUpdateHelper = saved;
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
  ASSERT_FALSE(defaultStartAutoUpdateHelper(
      "/bin/sh", {"-c", "echo noise; [ -t 0 ] || echo \"ok $KELVRIN_CHILD_MARK\" > " + marker}, env));
  // The starter never waits; the test waits for the child's file instead.
  for (int i = 0; i < 3000 && ReadFile(marker).empty(); i++) usleep(10000);
  EXPECT_EQ(ReadFile(marker), "ok given\n");
  EXPECT_FALSE(defaultStartAutoUpdateHelper(dir.Join("missing-program"), {}, env).ok());
}

}  // namespace
}  // namespace kelvrin::selfupdate
