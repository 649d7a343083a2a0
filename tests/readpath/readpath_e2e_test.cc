// The local read path of the built program: write-through of live reads,
// offline answers from the store, provenance in notes and JSON, and the
// refusals of the local answer. The fake service runs on 127.0.0.1 and HOME
// is a temporary folder; the database is inspected with the sqlite3 tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::RunResult;
using strings::Contains;

constexpr char kToken[] = "app-token-abcd1234";
constexpr char kLevelPath[] = "/v1/client/level-info";
constexpr char kLevelBody[] = R"({"level":3,"xp":120})";

// Fixture whose base gives each test a sandbox (sb_) with its own home and data folders and a fake
// service (svc_), with the credentials carrying kToken.
class ReadPathE2E : public testing::KelvrinServiceTest {
 protected:
  ReadPathE2E() : KelvrinServiceTest({.creds = {.app_token = kToken}}) {}

  // Stops the service; its port then refuses connections.
  void StopService() { svc_.Stop(); }

  // The tests expect the program to make its database here, under the sandbox's data home; some
  // check its rows, others that it was never made.
  std::string DBPath() const { return sb_.data_home() + "/kelvrin/data.db"; }

  // The output of the sqlite3 tool for a query on the database.
  std::string SQL(const std::string& query) {
    // -readonly keeps the inspection from changing the database; stderr is merged so an sqlite3
    // error, such as a missing table, lands in the returned text and shows in the failing
    // assertion.
    std::string cmd = "sqlite3 -readonly '" + DBPath() + "' \"" + query + "\" 2>&1";
    std::string out;
    // If popen fails, the empty string comes back, which fails any comparison against expected
    // rows.
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
};

// A live read is stored under a key built from the read itself, so with the service stopped the
// same user's read is answered locally, and a different user's read is not.
TEST_F(ReadPathE2E, AutoReadWritesThroughAndAnswersOfflineForTheSameUser) {
  svc_.Script("GET", kLevelPath, FakeResponse::Json(200, kLevelBody));
  RunResult live = Run({"rewards", "level-info", "--user-id", "U1", "--json"});
  ASSERT_EQ(live.exit_code, 0) << live.Describe();
  EXPECT_TRUE(Contains(live.out, "\"source\": \"live\"")) << live.out;
  // The answer has no id of its own; it is kept under the read's key, so
  // there is nothing to warn about.
  EXPECT_EQ(live.err, "");
  // The kept row has type "rewards#answers", an id made of the endpoint name and its user_id
  // query, and the body exactly as served.
  EXPECT_EQ(SQL("SELECT resource_type, id, data FROM resources"),
            std::string("rewards#answers|level-info?user_id=U1|") + kLevelBody + "\n");

  // With the port refusing connections, the next read fails to connect, which is the
  // "api_unreachable" reason checked below.
  StopService();
  // --no-cache: the response cache would otherwise answer within five minutes.
  RunResult offline = Run({"rewards", "level-info", "--user-id", "U1", "--json", "--no-cache"});
  ASSERT_EQ(offline.exit_code, 0) << offline.Describe();
  EXPECT_TRUE(Contains(offline.out, "\"source\": \"local\"")) << offline.out;
  EXPECT_TRUE(Contains(offline.out, "\"reason\": \"api_unreachable\"")) << offline.out;
  EXPECT_TRUE(Contains(offline.out, "\"resource_type\": \"rewards\"")) << offline.out;
  EXPECT_TRUE(Contains(offline.out, "\"level\": 3")) << offline.out;
  // No sync has run in this sandbox, so the local answer comes with this hint on stderr alone.
  EXPECT_EQ(offline.err,
            "hint: local store has not been synced yet. Run 'kelvrin sync' before trusting local "
            "results.\n");

  // On a terminal the provenance is a note on stderr instead of JSON fields; the screen is
  // compared as plain text.
  RunResult note = RunOnTerminal({"rewards", "level-info", "--user-id", "U1", "--no-cache"});
  ASSERT_EQ(note.exit_code, 0) << note.Describe();
  EXPECT_TRUE(Contains(note.err, "API unreachable. 0 results (cached, synced unknown)\n"))
      << note.err;
  EXPECT_TRUE(Contains(testing::PlainText(note.screen), "\"level\": 3")) << note.screen;

  // Another user's read is never answered with U1's data.
  RunResult other = Run({"rewards", "level-info", "--user-id", "U2", "--json", "--no-cache"});
  // The key holds the user_id, so U2 finds no row: exit 5, the original GET error quoted, and
  // nothing on stdout.
  EXPECT_EQ(other.exit_code, 5) << other.Describe();
  EXPECT_TRUE(Contains(other.err,
                       "Error: API unreachable and no local data. Run 'kelvrin sync' to enable "
                       "offline access.\n\nOriginal error: GET request failed"))
      << other.err;
  EXPECT_EQ(other.out, "");
}

// A read first written through is then answered with --data-source local, giving reason
// "user_requested" and sending no request.
TEST_F(ReadPathE2E, LocalDataSourceAnswersFromTheStoreWithoutTheService) {
  svc_.Script("GET", "/v1/client/promotions/progress/g-7",
               FakeResponse::Json(200, R"({"goal":"g-7","progress":0.5})"));
  ASSERT_EQ(Run({"rewards", "promotion-progress", "g-7", "--user-id", "U1"}).exit_code, 0);
  // Cleared so that the count below holds only the requests of the local read.
  svc_.ClearRequests();
  RunResult local =
      Run({"rewards", "promotion-progress", "g-7", "--user-id", "U1", "--data-source", "local"});
  ASSERT_EQ(local.exit_code, 0) << local.Describe();
  EXPECT_TRUE(Contains(local.out, "\"reason\": \"user_requested\"")) << local.out;
  EXPECT_TRUE(Contains(local.out, "\"progress\": 0.5")) << local.out;
  EXPECT_EQ(svc_.Requests().size(), 0u);

  RunResult missing =
      Run({"rewards", "promotion-progress", "g-8", "--user-id", "U1", "--data-source", "local"});
  // g-8 was never read, so the store has no row for it and the message names that id.
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_TRUE(Contains(missing.err, "Error: resource \"rewards\" with ID \"g-8\" not found in local "
                                    "store. Run 'kelvrin sync' first\n"))
      << missing.err;
}

// An answer already stored for this read is not used when the service itself answers 404: the read
// exits 3 and the output carries no "source" field.
TEST_F(ReadPathE2E, HTTPNotFoundNeverFallsBack) {
  svc_.Script("GET", kLevelPath, FakeResponse::Json(200, kLevelBody));
  ASSERT_EQ(Run({"rewards", "level-info", "--user-id", "U1"}).exit_code, 0);
  svc_.Script("GET", kLevelPath, FakeResponse::Json(404, R"({"error":"gone"})"));
  RunResult r = Run({"rewards", "level-info", "--user-id", "U1", "--no-cache", "--json"});
  EXPECT_EQ(r.exit_code, 3) << r.Describe();
  EXPECT_FALSE(Contains(r.out, "\"source\"")) << r.out;
}

// A local read with no database exits 5 without making the database file or its kelvrin folder,
// and sends nothing.
TEST_F(ReadPathE2E, LocalWithoutDatabaseCreatesNoFile) {
  RunResult r = Run({"rewards", "level-info", "--user-id", "U1", "--data-source", "local"});
  EXPECT_EQ(r.exit_code, 5) << r.Describe();
  EXPECT_EQ(r.err, "Error: no local data. Run 'kelvrin sync' first\n");
  EXPECT_FALSE(testing::FileExists(DBPath()));
  EXPECT_FALSE(testing::FileExists(sb_.data_home() + "/kelvrin"));
  EXPECT_EQ(svc_.Requests().size(), 0u);
}

// A live-only read leaves the store untouched, so not even the database file is made.
TEST_F(ReadPathE2E, LiveDataSourceWritesNothing) {
  svc_.Script("GET", kLevelPath, FakeResponse::Json(200, kLevelBody));
  RunResult r = Run({"rewards", "level-info", "--user-id", "U1", "--data-source", "live"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_FALSE(testing::FileExists(DBPath()));
}

TEST_F(ReadPathE2E, DryRunIsNotStored) {
  RunResult r = Run({"rewards", "level-info", "--user-id", "U1", "--dry-run", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"source\": \"dry_run\"")) << r.out;
  EXPECT_FALSE(testing::FileExists(DBPath()));
}

// A mutation's answer is kept under its data.id ("claim-9") as type rewards, unlike the read at
// 321, whose id is the read's key.
TEST_F(ReadPathE2E, MutationAnswersAreWrittenBack) {
  svc_.Script("POST", "/v1/client/level-rewards/r-1/claim",
               FakeResponse::Json(200, R"({"status":"success","data":{"id":"claim-9","xp":10}})"));
  RunResult r = Run({"rewards", "claim-xp", "r-1", "--user-id", "U1", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(SQL("SELECT resource_type, id FROM resources"), "rewards|claim-9\n");
}

// A list read made for one user: its items come back offline for that user
// only, and filters that the store cannot apply are reported.
TEST_F(ReadPathE2E, ListReadOfflineWithFiltersWarnsUnfiltered) {
  // Skipped when this build has no offers list command, detected by its --help failing.
  if (Run({"offers", "list", "--help"}).exit_code != 0) {
    GTEST_SKIP() << "offers list is not part of this build yet";
  }
  svc_.Script("GET", "/v2/client/offers",
               FakeResponse::Json(200, R"({"data":[{"id":"o1","title":"A"},{"id":"o2","title":"B"}],"total":2})"));
  ASSERT_EQ(Run({"offers", "list", "--user-id", "U1"}).exit_code, 0);
  StopService();
  // --tags is a filter the store cannot apply, so the local answer holds both items and must warn.
  RunResult r = Run({"offers", "list", "--user-id", "U1", "--tags", "x", "--json", "--no-cache"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"source\": \"local\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"o1\"") && Contains(r.out, "\"o2\"")) << r.out;
  const std::string warning =
      "warning: local data is unfiltered \u2014 endpoint filters are not applied to cached data\n";
  const size_t at = r.err.find(warning);
  EXPECT_NE(at, std::string::npos) << r.err;
  // Searching again past the first match checks that the warning is printed only once.
  EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;

  RunResult other = Run({"offers", "list", "--user-id", "U2", "--json", "--no-cache"});
  // The list was stored for U1 only, so U2 gets exit 5.
  EXPECT_EQ(other.exit_code, 5) << other.Describe();
}

// The answers kept for offline reads (a single read's whole answer, a list
// read's copy for one user) are no entities: counts see the real ones only.
TEST_F(ReadPathE2E, KeptAnswersAreNotCountedAsEntities) {
  svc_.Script("GET", "/v2/client/offers",
               FakeResponse::Json(200, R"({"data":[{"id":"o1","title":"A"},{"id":"o2","title":"B"}],"total":2})"));
  svc_.Script("GET", "/v1/client/user/history/offers/o1",
               FakeResponse::Json(200, R"({"status":"completed","reward":5})"));
  // The list stores two offers (o1, o2); the history read keeps its whole answer as well, under a
  // '#' type.
  ASSERT_EQ(Run({"offers", "list", "--user-id", "U1"}).exit_code, 0);
  ASSERT_EQ(Run({"offers", "history-details", "o1", "--user-id", "U1"}).exit_code, 0);

  RunResult count = Run({"analytics", "--type", "offers", "--json"});
  ASSERT_EQ(count.exit_code, 0) << count.Describe();
  // Only the two real offers are counted, not the kept list copy or the history answer.
  EXPECT_TRUE(Contains(count.out, "\"count\": 2")) << count.out;
  RunResult types = Run({"analytics", "--json"});
  ASSERT_EQ(types.exit_code, 0) << types.Describe();
  EXPECT_TRUE(Contains(types.out, "\"offers\": 2")) << types.out;
  // A '#' in the output would mean a kept-answer type such as "rewards#answers" was listed;
  // neither analytics nor workflow status may show one.
  EXPECT_FALSE(Contains(types.out, "#")) << types.out;
  RunResult status = Run({"workflow", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.Describe();
  EXPECT_FALSE(Contains(status.out, "#")) << status.out;

  // Both reads are still answered offline.
  StopService();
  RunResult list = Run({"offers", "list", "--user-id", "U1", "--json", "--no-cache"});
  ASSERT_EQ(list.exit_code, 0) << list.Describe();
  EXPECT_TRUE(Contains(list.out, "\"o2\"")) << list.out;
  RunResult one = Run({"offers", "history-details", "o1", "--user-id", "U1", "--json", "--no-cache"});
  ASSERT_EQ(one.exit_code, 0) << one.Describe();
  EXPECT_TRUE(Contains(one.out, "\"completed\"")) << one.out;
  // The history detail is answered offline under resource_type "offers", not its '#' kept type.
  EXPECT_TRUE(Contains(one.out, "\"resource_type\": \"offers\"")) << one.out;
}

}  // namespace
}  // namespace kelvrin
