#include "internal/trustedfs/held_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/trustedfs/path_trust.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::trustedfs {
namespace {

using kelvrin::testing::FileExists;
using kelvrin::testing::ReadFile;
using kelvrin::testing::WriteFile;

// One maker at a time: a second is told the file is there, and the file
// goes with its holder, but only while its name still holds the file made.
TEST(HeldFileTest, IsMadeOnceAndRemovedOnlyWhileItIsItsOwn) {
  kelvrin::testing::TempDir tmp;
  const std::string state = tmp.Join("state.json");
  {
    auto held = CreateHeldFile(state, ".lock");
    ASSERT_TRUE(held.ok()) << held.error().message();
    EXPECT_EQ(held->path(), state + ".lock");
    auto second = CreateHeldFile(state, ".lock");
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().Is(ErrHeldFileExists()));
    EXPECT_EQ(second.error().message(), "create " + state + ".lock: file exists");
  }
  EXPECT_FALSE(FileExists(state + ".lock"));

  // Replaced under its holder: what took its name stays.
  auto held = CreateHeldFile(state, ".lock");
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(unlink((state + ".lock").c_str()), 0);
  ASSERT_TRUE(WriteFile(state + ".lock", "someone else's"));
  held->Remove();
  EXPECT_EQ(ReadFile(state + ".lock"), "someone else's");
}

// The way to it is walked as any trusted path: a link at the state's own
// name is not followed (the marker is made beside the link), and a way
// that another user can change is refused before anything is made.
TEST(HeldFileTest, IsMadeWhereTheWalkChecked) {
  kelvrin::testing::TempDir tmp;
  const std::string elsewhere = tmp.Join("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const std::string state = tmp.Join("state.json");
  ASSERT_EQ(symlink((elsewhere + "/state.json").c_str(), state.c_str()), 0);
  auto held = CreateHeldFile(state, ".lock");
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_TRUE(FileExists(state + ".lock"));
  EXPECT_FALSE(FileExists(elsewhere + "/state.json.lock"));

  if (geteuid() != 0) return;  // another user's folder needs root (chown)
  const std::string theirs = tmp.Join("theirs");
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  auto refused = CreateHeldFile(theirs + "/state.json", ".lock");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrPlantedFile())) << refused.error().message();
  EXPECT_FALSE(FileExists(theirs + "/state.json.lock"));
}

}  // namespace
}  // namespace kelvrin::trustedfs
