/*
 * Tests the `workflow` command tree end to end against a throwaway store. The fixture's Run
 * installs hooks that fix both clocks, turn off the page loop's text mode and hand each resource a
 * ScriptedGetter. It also records the client tier each resource was bound to and appends `--db`
 * pointing at the fixture store. Resources without a scripted answer get three objects.
 * Per-resource failures, `--full` resets, status padding and the bare group command are each
 * checked against exact output.
 */
#include "internal/localdata/workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/client/client.h"
#include "internal/localdata/localdata_testing.h"

namespace kelvrin::localdata {

namespace {

using ::testing::HasSubstr;
using testing::HTTPError;
using testing::ObjectArray;
using testing::ScriptedGetter;

class WorkflowTest : public ::testing::Test {
 protected:
  testing::TreeRun Run(std::vector<std::string> args,
                       std::map<std::string, ScriptedGetter::Answer> answers = {}) {
    auto hooks = std::make_shared<workflowHooks>();
    // Every resource's client derives from this one client.
    hooks->newClient = []() -> Result<client::Client> { return client::New(nullptr, base::Environment(), {}, 0); };
    hooks->now = [] {
      // A fixed instant, so the JSON summary's timestamp can be compared exactly.
      return std::chrono::system_clock::time_point{} + std::chrono::seconds(1714557600);
    };
    hooks->loop.textMode = false;
    hooks->loop.now = [] { return std::chrono::steady_clock::time_point{}; };
    // Records each resource's bound tier in tiers_ before handing out the scripted getter.
    hooks->getter = [this, answers](const client::Client& c, std::string_view resource) {
      std::string r(resource);
      tiers_[r] = c.Tier();
      auto it = answers.find(r);
      ScriptedGetter::Answer a =
          it != answers.end() ? it->second
                              : [](auto&, auto&, int) -> Result<std::string> { return ObjectArray(3); };
      return std::unique_ptr<syncGetter>(new ScriptedGetter(a));
    };
    testing::LocalTree tree;
    tree.Add(newWorkflowCmdWithHooks(tree.flags(), hooks));
    args.push_back("--db");
    args.push_back(st_.path());
    return tree.Run(args);
  }
  testing::TestStore st_;
  std::map<std::string, std::string> tiers_;
};

TEST_F(WorkflowTest, ArchiveReportsEveryResourceAndExitsZero) {
  // apps is denied and becomes a warning, the two reports resources fail with errors, and only
  // publisher-offers syncs. That gives total_items 3 while resources_synced stays 4 and the exit
  // status stays 0.
  auto failing = [](auto&, auto&, int) -> Result<std::string> { return HTTPError(500, "x"); };
  auto denied = [](auto&, auto&, int) -> Result<std::string> { return HTTPError(403, "Forbidden"); };
  auto r = Run({"workflow", "archive", "--json"},
               {{"reports", failing}, {"reports-report", failing}, {"apps", denied}});
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.out, "{\n  \"resources_synced\": 4,\n  \"store_path\": \"" + st_.path() +
                       "\",\n  \"timestamp\": \"2024-05-01T10:00:00Z\",\n  \"total_items\": 3\n}\n");
  EXPECT_THAT(r.err, HasSubstr("  apps: warning: skipped apps: forbidden\n"));
  EXPECT_THAT(r.err, HasSubstr("  publisher-offers: 3 synced\n"));
  EXPECT_THAT(r.err, HasSubstr("  reports: error: fetching reports: GET /p returned HTTP 500: x\n"));
  // Under --json the page loop's events go to the error stream.
  EXPECT_THAT(r.err, HasSubstr("{\"event\":\"sync_start\",\"resource\":\"apps\"}\n"));
  EXPECT_EQ(tiers_["apps"], "client");
  EXPECT_EQ(tiers_["reports"], "s2s");
}

TEST_F(WorkflowTest, ArchiveTextAndFull) {
  // A saved cursor and an item before the run, so --full can be seen to discard the cursor.
  ASSERT_FALSE(st_->SaveSyncState("publisher-offers", "c9", 100));
  ASSERT_FALSE(st_->Upsert("publisher-offers", "x", R"({"id":"x"})"));
  std::vector<client::Params> seen;
  auto offers = [&seen](auto&, const client::Params& p, int) -> Result<std::string> {
    seen.push_back(p);
    return HTTPError(500, "x");
  };
  auto r = Run({"workflow", "archive", "--full"}, {{"publisher-offers", offers}});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(seen.size(), 1u);
  // With --full the first request carries no page parameter even though a cursor "c9" was saved.
  EXPECT_EQ(seen[0].count("page"), 0u);
  EXPECT_EQ(st_->GetSyncState("publisher-offers")->cursor, "");
  EXPECT_THAT(r.out, HasSubstr("{\"event\":\"sync_start\",\"resource\":\"apps\"}\n"));
  // apps, reports and reports-report each sync the default 3 items while publisher-offers fails,
  // giving 9. Without --json the progress events land on stdout.
  EXPECT_THAT(r.out, HasSubstr("Archived 9 items across 4 resources to " + st_.path() + "\n"));
}

TEST_F(WorkflowTest, Status) {
  kelvrin::testing::TempDir dir;
  testing::LocalTree tree;
  tree.Add(newWorkflowCmd(tree.flags()));
  auto empty = tree.Run({"workflow", "status", "--db", dir.Join("new.db")});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No archived data. Run 'workflow archive' to sync.\n");
  // Asking for status on a new path creates the database file and reports it as empty.
  EXPECT_TRUE(kelvrin::testing::FileExists(dir.Join("new.db")));

  ASSERT_FALSE(st_->Upsert("offers", "1", R"({"id":"1"})"));
  ASSERT_FALSE(st_->Upsert("offers", "2", R"({"id":"2"})"));
  ASSERT_FALSE(st_->Upsert("reports", "1", R"({"id":"1"})"));
  auto r = Run({"workflow", "status"});
  // Each name is padded to 30 columns plus one separating space: "offers" gets 24 spaces, then " 2
  // items".
  EXPECT_EQ(r.out, "Archive Status:\n"
                   "  offers                         2 items\n"
                   "  reports                        1 items\n"
                   "\n  Total: 3 items\n"
                   "  Store: " + st_.path() + "\n");
  EXPECT_EQ(Run({"workflow", "status", "--json"}).out, "{\n  \"offers\": 2,\n  \"reports\": 1\n}\n");

  // Names are padded on the columns they take: a wide name by two a
  // character, a name of 30 columns or more by none.
  ASSERT_FALSE(st_->Upsert("\xE6\x97\xA5\xE6\x9C\xAC", "1", R"({"id":"1"})"));
  ASSERT_FALSE(st_->Upsert(std::string(31, 'w'), "1", R"({"id":"1"})"));
  r = Run({"workflow", "status"});
  // A padding of 26 spaces means the name's display width counts as 4 columns, not its 6 bytes.
  EXPECT_NE(r.out.find("\n  \xE6\x97\xA5\xE6\x9C\xAC" + std::string(26, ' ') + " 1 items\n"), std::string::npos) << r.out;
  // 31 columns exceeds the 30-column field, so no padding is added before the separator.
  EXPECT_NE(r.out.find("\n  " + std::string(31, 'w') + " 1 items\n"), std::string::npos) << r.out;
}

TEST_F(WorkflowTest, GroupWithoutSubcommand) {
  testing::LocalTree tree;
  tree.Add(newWorkflowCmd(tree.flags()));
  // The group's own run prints help listing its subcommands and exits 0.
  auto r = tree.Run({"workflow"});
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_THAT(r.out, HasSubstr("archive"));
}

}  // namespace
}  // namespace kelvrin::localdata
