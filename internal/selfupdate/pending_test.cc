/*
 * Tests for the pending-activation and forced-move records, each run against a fresh temporary
 * folder. The fixture replaces the build settings for the test's lifetime with
 * autoUpdateOwnershipID emptied and restores the saved settings when it is destroyed. Tests reach
 * the record files directly through State(), which joins a name onto autoUpdateStateDir(c_). That
 * lets them check file modes and exact contents, and plant malformed files, FIFOs and links where
 * the records belong. The descriptor test runs its reads through RunInChild and reports any
 * failure as a non-empty string.
 */
#include "internal/selfupdate/pending.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <vector>

#include "internal/selfupdate/settings.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::selfupdate {
namespace {

namespace fs = std::filesystem;
using kelvrin::testing::Lexists;
using kelvrin::testing::ReadFile;
using kelvrin::testing::TempDir;
using kelvrin::testing::WriteFile;

class Pending : public ::testing::Test {
 protected:
  // saved_ is declared first, so it holds the build's settings before the override. The destructor
  // hands exactly these back, so later tests see the build's own values.
  Pending() : saved_(Settings()) {
    BuildSettings s = saved_;
    s.autoUpdateOwnershipID = "";
    OverrideBuildSettings(s);
    // Every path in the configuration lies under the temporary folder. The state folder derived
    // from it therefore starts out absent in each test.
    c_ = {"https://r.example", "https://r.example/m.json", dir_.Join("root"), dir_.Join("bin"),
          dir_.Join("skills"), "owner-1"};
  }
  ~Pending() override { OverrideBuildSettings(saved_); }
  // The path of a record file in the state folder, such as State("activation") or
  // State("forced-moves").
  std::string State(const std::string& name) const { return autoUpdateStateDir(c_) + "/" + name; }

  BuildSettings saved_;
  TempDir dir_;
  autoUpdateConfig c_;
};

// 64 repeated characters, the length of a hexadecimal SHA-256 digest. Digest('a') and Digest('b')
// stand for two different manifests.
std::string Digest(char c) { return std::string(64, c); }

// Before anything is written the state folder does not exist yet, and reading must give "none
// pending" rather than an error.
TEST_F(Pending, ActivationRecordRoundTrip) {
  auto none = readPendingAutoUpdate(c_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "no state folder: nothing pending";
  // The version carries pre-release and build parts, and the message holds a newline and a tab.
  // Each must come back byte for byte.
  autoUpdateActivation a{"2.0.1-rc1+b.7", "kelvrin-next", "kelvrin-skill", "kelvrin",
                         "line one\n\tline two", "2.0.1", Digest('c')};
  ASSERT_FALSE(writePendingAutoUpdate(a, c_));
  struct stat st {};
  ASSERT_EQ(stat(State("activation").c_str(), &st), 0);
  // The record is written readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = readPendingAutoUpdate(c_);
  ASSERT_TRUE(read.ok() && read->has_value());
  const autoUpdateActivation& b = **read;
  EXPECT_EQ(b.version, a.version);
  EXPECT_EQ(b.binaryName, a.binaryName);
  EXPECT_EQ(b.skillName, a.skillName);
  EXPECT_EQ(b.currentName, a.currentName);
  EXPECT_EQ(b.message, a.message);
  EXPECT_EQ(b.forcedFrom, a.forcedFrom);
  EXPECT_EQ(b.payloadSHA256, a.payloadSHA256);
  ASSERT_FALSE(clearPendingAutoUpdate(c_));
  EXPECT_FALSE(Lexists(State("activation")));

  // Names that would lead out of their folders are never recorded.
  const std::function<void(autoUpdateActivation&)> spoil[] = {
      [](autoUpdateActivation& b) { b.version = "../x"; },
      [](autoUpdateActivation& b) { b.binaryName = "../bin/sh"; },
      [](autoUpdateActivation& b) { b.currentName = ""; },
      [](autoUpdateActivation& b) { b.skillName = "a/b"; },
      [](autoUpdateActivation& b) { b.message = "\x1b[2J"; },
      [](autoUpdateActivation& b) { b.payloadSHA256 = ""; },  // a forced move without its digest
  };
  // Each lambda spoils one field of an otherwise valid record, and the write must refuse it with
  // the same message. The last case keeps forcedFrom as "2.0.1" but empties the digest.
  for (size_t i = 0; i < std::size(spoil); i++) {
    autoUpdateActivation bad = a;
    spoil[i](bad);
    EXPECT_EQ(writePendingAutoUpdate(bad, c_).message(), "invalid activation record") << i;
  }
}

// Ends every field with a NUL, so {"a","b"} gives "a\0b\0". The read cases below depend on this
// form.
std::string Fields(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += f;
    out.push_back('\0');
  }
  return out;
}

// A record that is not one this program wrote cannot be finished: it goes,
// and nothing is pending. A FIFO in its place is not waited on.
TEST_F(Pending, UnreadableActivationRecordGoes) {
  // A format tag followed by seven fields, as many as autoUpdateActivation has members. Every case
  // below differs from it in one respect.
  const std::string good = Fields({"kelvrin-activation-1", "2.0.0", "kelvrin", "", "kelvrin", "", "", ""});
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"garbage", [](const std::string& at) { ASSERT_TRUE(WriteFile(at, "garbage")); }},
      {"another format",
       [](const std::string& at) {
         // Only the format tag differs.
         ASSERT_TRUE(WriteFile(at, Fields({"kelvrin-activation-2", "2.0.0", "kelvrin", "", "kelvrin", "", "", ""})));
       }},
      {"a field short",
       [](const std::string& at) {
         // Six fields after the tag instead of seven.
         ASSERT_TRUE(WriteFile(at, Fields({"kelvrin-activation-1", "2.0.0", "kelvrin", "", "kelvrin", "", ""})));
       }},
      {"no last NUL", [&](const std::string& at) { ASSERT_TRUE(WriteFile(at, good.substr(0, good.size() - 1))); }},
      {"an unsafe name",
       [](const std::string& at) {
         // The second field holds a name with "..", which the validity rule rejects.
         ASSERT_TRUE(WriteFile(at, Fields({"kelvrin-activation-1", "2.0.0", "../../x", "", "kelvrin", "", "", ""})));
       }},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"a link", [](const std::string& at) { ASSERT_EQ(symlink("/dev/zero", at.c_str()), 0); }},
      {"too large", [&](const std::string& at) { ASSERT_TRUE(WriteFile(at, good + std::string(20000, 'x'))); }},
  };
  // The untouched base record is shown to read first. Each failing case below is then due to its
  // one change alone.
  ASSERT_TRUE(WriteFile(State("activation"), good));
  auto read = readPendingAutoUpdate(c_);
  ASSERT_TRUE(read.ok() && read->has_value()) << "the base record reads";
  // Lexists does not follow links, so the "a link" case passes only when the link itself is
  // removed, not its target.
  for (const auto& c : cases) {
    fs::remove(State("activation"));
    c.make(State("activation"));
    auto r = readPendingAutoUpdate(c_);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_FALSE(r->has_value()) << c.name;
    EXPECT_FALSE(Lexists(State("activation"))) << c.name;
  }
}

// A read that fails for want of descriptors says nothing of the record: it
// stays, and reads whole once descriptors are free again.
TEST_F(Pending, RecordStaysWhenAReadFailsForWantOfDescriptors) {
  // A valid record without skill, message or forced move.
  const autoUpdateActivation a{"2.0.0", "kelvrin-next", "", "kelvrin", "", "", ""};
  ASSERT_FALSE(writePendingAutoUpdate(a, c_));
  // The lambda reports failure as a non-empty string; "" means every check inside held.
  const std::string said = kelvrin::testing::RunInChild([&]() -> std::string {
    // Every descriptor taken, then a few given back: each read below runs
    // short somewhere on its way, at a point further on each time.
    std::vector<int> held;
    // dup(0) is repeated until it fails. EMFILE confirms the per-process limit was reached, and at
    // least 12 held descriptors are needed for the 12 steps below.
    for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
    if (errno != EMFILE || held.size() < 12) return "could not take every descriptor";
    bool failed_once = false;
    // Each step frees one more descriptor, from 1 up to 12. A read may fail, but it must never
    // report "none pending", and the file must still be there after it.
    for (int freed = 0; freed < 12; freed++) {
      close(held.back());
      held.pop_back();
      auto r = readPendingAutoUpdate(c_);
      if (r.ok() && !r->has_value()) return "read as none pending with " + std::to_string(freed + 1) + " free";
      if (!r.ok()) failed_once = true;
      struct stat st {};
      if (lstat(State("activation").c_str(), &st) != 0) return "removed with " + std::to_string(freed + 1) + " free";
    }
    for (int fd : held) close(fd);
    // Without at least one failed read the loop proved nothing about shortages.
    if (!failed_once) return "no read ran short";
    // With all descriptors back, the same record must read whole.
    auto r = readPendingAutoUpdate(c_);
    if (!r.ok() || !r->has_value() || (*r)->binaryName != "kelvrin-next") return "the record no longer reads";
    return "";
  });
  EXPECT_EQ(said, "");
}

// The forced-moves record is text with one "version digest" line per move. A move counts as made
// when either its version or its digest is already listed.
TEST_F(Pending, ForcedMovesAreKept) {
  EXPECT_FALSE(forcedAutoUpdateMade(c_, "2.0.1", Digest('a'))) << "none yet";
  ASSERT_FALSE(recordForcedAutoUpdate(c_, "2.0.1", Digest('a')));
  // Recording the same pair twice leaves one line.
  ASSERT_FALSE(recordForcedAutoUpdate(c_, "2.0.1", Digest('a')));
  EXPECT_EQ(ReadFile(State("forced-moves")), "2.0.1 " + Digest('a') + "\n") << "kept once";
  EXPECT_TRUE(forcedAutoUpdateMade(c_, "2.0.1", Digest('b'))) << "another manifest from the same version";
  EXPECT_TRUE(forcedAutoUpdateMade(c_, "3.0.0", Digest('a'))) << "the same manifest";
  EXPECT_FALSE(forcedAutoUpdateMade(c_, "3.0.0", Digest('b')));
  // An unsafe version or a digest not 64 characters long is refused.
  EXPECT_FALSE(recordForcedAutoUpdate(c_, "../x", Digest('b')).ok());
  EXPECT_FALSE(recordForcedAutoUpdate(c_, "3.0.0", "short").ok());

  // The most recent 256 are kept; lines that do not read are dropped.
  ASSERT_TRUE(WriteFile(State("forced-moves"), "2.0.1 " + Digest('a') + "\nnot a line\n"));
  for (int i = 0; i < 256; i++) ASSERT_FALSE(recordForcedAutoUpdate(c_, "9.0." + std::to_string(i), Digest('e')));
  EXPECT_FALSE(forcedAutoUpdateMade(c_, "2.0.1", Digest('b'))) << "the oldest went";
  // 9.0.0 is now the oldest line kept, and it matches by version even with another digest.
  EXPECT_TRUE(forcedAutoUpdateMade(c_, "9.0.0", Digest('b')));
  EXPECT_EQ(ReadFile(State("forced-moves")).find("not a line"), std::string::npos);

  // A record there that cannot be read holds every forced move back; it is
  // never waited on, and the next record replaces it.
  fs::remove(State("forced-moves"));
  // A FIFO where the record should be makes every forced move count as made. The next record
  // replaces it without blocking on it.
  ASSERT_EQ(mkfifo(State("forced-moves").c_str(), 0600), 0);
  EXPECT_TRUE(forcedAutoUpdateMade(c_, "3.0.0", Digest('b')));
  ASSERT_FALSE(recordForcedAutoUpdate(c_, "3.0.0", Digest('b')));
  EXPECT_EQ(ReadFile(State("forced-moves")), "3.0.0 " + Digest('b') + "\n");
}

}  // namespace
}  // namespace kelvrin::selfupdate
