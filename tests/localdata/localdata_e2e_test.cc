// sync, search, analytics, tail, import and the workflow group of the built
// program, against a fake service on 127.0.0.1 with HOME in a temporary
// folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/store/store.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/peak_memory.h"
#include "tests/support/piped_program.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::FakeService;
using testing::ProgramPath;
using testing::RecordedRequest;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;
using strings::Contains;

// Credentials the fixture hands to the program. The tests check that the leaderboard, tail and
// import requests carry the first as X-Api-Token, and that the publisher endpoints carry the
// second as X-S2S-Token.
constexpr char kAppToken[] = "app-token-abcd1234";
constexpr char kS2SToken[] = "s2s-token-efgh5678";

// Splits at each newline. A final newline adds no empty last element, because the loop ends once
// start passes the end. For example, "a\nb\n" gives {"a","b"} and "" gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Builds a JSON array of n objects whose ids are prefix plus index and whose app_id alternates
// app-0/app-1 by i % 2. Objects(3, "a") gives a0/app-0, a1/app-1 and a2/app-0, so each page of 100
// splits 50/50 between the two apps.
std::string Objects(int n, const std::string& prefix) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += "{\"id\":\"" + prefix + std::to_string(i) + "\",\"name\":\"" + prefix + " offer " +
           std::to_string(i) + "\",\"app_id\":\"app-" + std::to_string(i % 2) + "\"}";
  }
  return out + "]";
}

// Passes both tokens to the service test base. It takes service options so that the keep-alive
// fixture can reuse everything else.
class LocalDataE2E : public testing::KelvrinServiceTest {
 protected:
  explicit LocalDataE2E(FakeService::Options service = {})
      : KelvrinServiceTest({.creds = {.app_token = kAppToken, .s2s_token = kS2SToken}, .service = service}) {}

  // The four sync resources; publisher-offers in pages of 100, 100 and 40.
  void ServeAll() {
    // One object that the program stores as one record. Together with 240 offers, 2 revenue rows
    // and an empty report, the syncs below expect 1 + 240 + 2 + 0 = 243.
    svc_.Script("GET", "/v1/client/leaderboard",
                 FakeResponse::Json(200, R"({"id":"lb-1","name":"Weekly leaderboard"})"));
    // The first request carries no page parameter and gets cursor c2, and c2 gets c3. Any other
    // cursor gets the 40-record page without next_cursor, which ends the pagination: 100 + 100 +
    // 40 = 240.
    svc_.Handle("GET", "/v2/publishers/offers", [](const RecordedRequest& r) {
      std::string page = r.Param("page");
      if (page.empty()) return FakeResponse::Json(200, "{\"data\":" + Objects(100, "a") + ",\"next_cursor\":\"c2\"}");
      if (page == "c2") return FakeResponse::Json(200, "{\"data\":" + Objects(100, "b") + ",\"next_cursor\":\"c3\"}");
      return FakeResponse::Json(200, "{\"data\":" + Objects(40, "c") + "}");
    });
    svc_.Script("GET", "/v2/publishers/revenue",
                 FakeResponse::Json(200, R"({"data":[{"id":"r1","amount":12.5},{"id":"r2","amount":7}]})"));
    svc_.Script("GET", "/v2/publishers/offers/report", FakeResponse::Json(200, R"({"data":[]})"));
  }
};

// The same with a service that keeps a connection open for many requests.
class LocalDataKeepAliveE2E : public LocalDataE2E {
 protected:
  // Allows 1000 requests per connection and an idle timeout as long as the test wait. The server
  // then never closes a connection during a run, so a second connection can only come from the
  // client.
  LocalDataKeepAliveE2E()
      : LocalDataE2E({.keep_alive_max_requests = 1000,
                      .keep_alive_idle = std::chrono::duration_cast<std::chrono::seconds>(testing::kWait)}) {}
};

TEST_F(LocalDataE2E, SyncStoresEveryResourceThenSearchAndAnalyticsWorkOffline) {
  ServeAll();
  RunResult r = Run({"sync"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  // The summary is the last stdout line. All four resources succeed, and the total adds the record
  // counts of the four endpoints.
  EXPECT_TRUE(Contains(lines.back(), "{\"event\":\"sync_summary\",\"total_records\":243,"
                                     "\"resources\":4,\"success\":4,\"warned\":0,\"errored\":0,"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "{\"event\":\"sync_complete\",\"resource\":\"publisher-offers\",\"total\":240,"));
  // Every stdout line of a sync is a JSON event, with no plain text mixed in.
  for (const auto& line : lines) EXPECT_EQ(line.front(), '{') << line;

  auto offers = svc_.Requests("GET", "/v2/publishers/offers");
  ASSERT_EQ(offers.size(), 3u);
  // The first page asks for per_page=100 and sends no page parameter. The third follows the cursor
  // the second returned.
  EXPECT_EQ(offers[0].Param("per_page"), "100");
  EXPECT_FALSE(offers[0].HasParam("page"));
  EXPECT_EQ(offers[2].Param("page"), "c3");
  EXPECT_EQ(offers[0].Header("X-S2S-Token"), kS2SToken);
  auto apps = svc_.Requests("GET", "/v1/client/leaderboard");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].Header("X-Api-Token"), kAppToken);
  // No request went to a path outside the four scripted ones.
  EXPECT_TRUE(svc_.UnscriptedRequests().empty());

  // Offline from here on.
  svc_.Stop();
  // The service is stopped, so b42 can only come from the store. The reason field reports that no
  // remote search was tried.
  RunResult search = Run({"search", "b offer 42", "--json"});
  ASSERT_EQ(search.exit_code, 0) << search.Describe();
  EXPECT_TRUE(Contains(search.out, "\"id\": \"b42\"")) << search.out;
  EXPECT_TRUE(Contains(search.out, "\"reason\": \"no_search_endpoint\"")) << search.out;

  RunResult counts = Run({"analytics", "--json"});
  ASSERT_EQ(counts.exit_code, 0) << counts.Describe();
  EXPECT_TRUE(Contains(counts.out, "\"publisher-offers\": 240")) << counts.out;
  // The reports count is the two revenue rows.
  EXPECT_TRUE(Contains(counts.out, "\"reports\": 2")) << counts.out;

  RunResult groups = Run({"analytics", "--type", "publisher-offers", "--group-by", "app"});
  ASSERT_EQ(groups.exit_code, 0) << groups.Describe();
  // 120 = 50 from page a + 50 from page b + 20 from page c, because Objects alternates app ids
  // within each page.
  EXPECT_TRUE(Contains(groups.out, "app-0\t120\n")) << groups.out;

  RunResult status = Run({"workflow", "status"});
  // The workflow status reads the same 243 rows from the store.
  EXPECT_TRUE(Contains(status.out, "Total: 243 items")) << status.out;
}

// A sync leaves no log behind, even while another program has the database
// open (then the engine cannot remove the log when the sync closes it).
TEST_F(LocalDataE2E, SyncLeavesNoLogWhileAnotherProgramHasTheDatabaseOpen) {
  ServeAll();
  ASSERT_EQ(Run({"sync"}).exit_code, 0);
  const std::string db = sb_.data_home() + "/kelvrin/data.db";
  // Keeps a separate read-only handle open through the next sync. While another connection holds
  // the database, closing the sync's own connection does not remove the log, so the program must
  // empty it itself.
  auto reader = store::Store::OpenReadOnly(db);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  auto count = (*reader)->Count("publisher-offers");
  ASSERT_TRUE(count.ok()) << count.error().message();
  ASSERT_EQ(*count, 240);

  // With --full, all 240 offers are rewritten while the reader stays open.
  RunResult again = Run({"sync", "--full"});
  ASSERT_EQ(again.exit_code, 0) << again.Describe();
  std::error_code ec;
  const uintmax_t log = std::filesystem::file_size(db + "-wal", ec);
  // Passes whether the log file is absent (error set) or present with zero length.
  EXPECT_TRUE(ec || log == 0) << "log left behind: " << log << " bytes";
  // The open reader still sees 240 rows, because the full sync rewrites the same ids instead of
  // adding new ones.
  count = (*reader)->Count("publisher-offers");
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 240);
}

// A sync keeps its connection from page to page instead of opening one per
// page. (The service keeps an idle connection open far longer than any pause
// of a loaded machine, so the program alone decides the count.)
TEST_F(LocalDataKeepAliveE2E, SyncReusesItsConnectionAcrossPages) {
  // Page cN carries index N after its first character, and the first request (no page) is index 0.
  // A next cursor is offered while N + 1 < 30, so the sync makes 30 requests and stores 3000
  // records.
  constexpr int kPages = 30;
  svc_.Handle("GET", "/v2/publishers/offers", [](const RecordedRequest& r) {
    std::string page = r.Param("page");
    int n = page.empty() ? 0 : std::stoi(page.substr(1));
    std::string body = "{\"data\":" + Objects(100, "p" + std::to_string(n) + "-");
    if (n + 1 < kPages) body += ",\"next_cursor\":\"c" + std::to_string(n + 1) + "\"";
    return FakeResponse::Json(200, body + "}");
  });
  RunResult r = Run({"sync", "--resources", "publisher-offers"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"total\":" + std::to_string(100 * kPages) + ",")) << r.out;
  EXPECT_EQ(svc_.Count("GET", "/v2/publishers/offers"), static_cast<size_t>(kPages));
  // All 30 requests arrive over a single connection.
  EXPECT_EQ(svc_.Connections(), 1u);
}

TEST_F(LocalDataE2E, CappedSyncResumesAtTheSavedCursor) {
  ServeAll();
  // One page only. The sync reports the cap and saves cursor c2 for the next run.
  RunResult first = Run({"sync", "--resources", "publisher-offers", "--max-pages", "1"});
  ASSERT_EQ(first.exit_code, 0) << first.Describe();
  EXPECT_TRUE(Contains(first.out, "\"reason\":\"max_pages_cap_hit\"")) << first.out;
  // Drops the first run's requests, so the counts below cover only the resumed run.
  svc_.ClearRequests();
  RunResult second = Run({"sync", "--resources", "publisher-offers"});
  ASSERT_EQ(second.exit_code, 0) << second.Describe();
  auto offers = svc_.Requests("GET", "/v2/publishers/offers");
  // The resumed run asks for c2 and then c3, two requests, instead of starting again at the first
  // page.
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0].Param("page"), "c2");
  EXPECT_TRUE(Contains(second.out, "\"reason\":\"resource_not_incremental\"")) << second.out;
}

// A service whose next cursors lead back to a page already fetched (c3
// names c2 again, or c4 does after c2 and c3): the sync ends at the first
// cursor it followed before, with the stuck report and an empty checkpoint,
// after one request per page of the cycle.
TEST_F(LocalDataE2E, SyncEndsWhereTheCursorsCycle) {
  // next maps each page cursor the handler serves to the cursor it returns. requests is the number
  // of pages fetched before a cursor repeats.
  struct Case {
    const char* name;
    std::map<std::string, std::string> next;  // page asked for -> its next cursor
    size_t requests;
  };
  // First case: "" gives c2, c2 gives c3, and c3 gives c2 again, so 3 requests and 300 records.
  // Second case: c4 points back to c2, so 4 requests and 400 records.
  const Case cases[] = {
      {"over two pages", {{"", "c2"}, {"c2", "c3"}, {"c3", "c2"}}, 3},
      {"over three pages", {{"", "c2"}, {"c2", "c3"}, {"c3", "c4"}, {"c4", "c2"}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearRequests();
    // Captures c by reference, which is safe only because Run finishes before the loop moves on.
    // Each iteration replaces the previous handler.
    svc_.Handle("GET", "/v2/publishers/offers", [&c](const RecordedRequest& r) {
      const std::string page = r.Param("page");
      auto next = c.next.find(page);
      // Any page outside the map answers 404, so a request past the cycle would turn the expected
      // warning into an error.
      if (next == c.next.end()) return FakeResponse::Json(404, "{}");
      return FakeResponse::Json(200, "{\"data\":" + Objects(100, "p" + page + "-") +
                                         ",\"has_more\":true,\"next_cursor\":\"" + next->second + "\"}");
    });
    RunResult r = Run({"sync", "--resources", "publisher-offers", "--full"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    const std::string total = std::to_string(100 * c.requests);
    EXPECT_TRUE(Contains(r.out, "{\"event\":\"sync_warning\",\"resource\":\"publisher-offers\","
                                "\"reason\":\"stuck_pagination\",\"message\":\"API returned the same next "
                                "cursor across two pages for resource publisher-offers; aborting to prevent "
                                "budget waste.\"}\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "{\"event\":\"sync_complete\",\"resource\":\"publisher-offers\",\"total\":" +
                                    total + ","))
        << r.out;
    EXPECT_EQ(svc_.Requests("GET", "/v2/publishers/offers").size(), c.requests);
    auto db = store::Store::OpenReadOnly(sb_.data_home() + "/kelvrin/data.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto state = (*db)->GetSyncState("publisher-offers");
    ASSERT_TRUE(state.ok()) << state.error().message();
    // The checkpoint is cleared, so the next sync starts from the first page. The stored total is
    // still every record fetched before the cycle was found.
    EXPECT_EQ(state->cursor, "");
    EXPECT_EQ(std::to_string(state->total_count), total);
  }
}

TEST_F(LocalDataE2E, DeniedAndFailingResourcesFollowTheExitPolicy) {
  ServeAll();
  // Revenue answers 403 and the report 404, so reports is warned as forbidden and the fourth
  // resource errors. By default the exit stays 0, with an exit_policy_default_changed notice
  // counting one error.
  svc_.Script("GET", "/v2/publishers/revenue", FakeResponse::Json(403, R"({"error":"nope"})"));
  svc_.Script("GET", "/v2/publishers/offers/report", FakeResponse::Json(404, "{}"));
  RunResult r = Run({"sync"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "{\"event\":\"sync_warning\",\"resource\":\"reports\",\"status\":403,"
                              "\"reason\":\"forbidden\",\"message\":\"Forbidden\"}\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "\"reason\":\"exit_policy_default_changed\",\"errored\":1,")) << r.out;

  // --strict turns that single errored resource into exit 1.
  RunResult strict = Run({"sync", "--strict"});
  EXPECT_EQ(strict.exit_code, 1) << strict.Describe();
  EXPECT_TRUE(Contains(strict.err, "Error: 1 resource(s) failed to sync\n")) << strict.err;

  // Every resource denied: exit 1 even without --strict. With --human-friendly, all output goes to
  // stderr and stdout stays empty.
  for (const char* path : {"/v1/client/leaderboard", "/v2/publishers/offers", "/v2/publishers/revenue",
                           "/v2/publishers/offers/report"}) {
    svc_.Script("GET", path, FakeResponse::Json(403, "{}"));
  }
  RunResult denied = Run({"sync", "--human-friendly"});
  EXPECT_EQ(denied.exit_code, 1) << denied.Describe();
  EXPECT_EQ(denied.out, "");
  EXPECT_TRUE(Contains(denied.err, "  apps: warning: skipped apps: forbidden\n")) << denied.err;
  EXPECT_TRUE(Contains(denied.err, "Sync complete: 0 records across 4 resources (4 warned, ")) << denied.err;
  EXPECT_TRUE(Contains(denied.err, "Error: 4 resource(s) skipped due to insufficient access\n"))
      << denied.err;
}

TEST_F(LocalDataE2E, RateLimitedPageIsRetriedAndSlowsTheTier) {
  ServeAll();
  // Shared so the flag survives copies of the handler. exchange returns true only on the first
  // call, so exactly one 429 is sent.
  auto first = std::make_shared<std::atomic<bool>>(true);
  svc_.Handle("GET", "/v2/publishers/revenue", [first](const RecordedRequest&) {
    // A wait in seconds, not a time: a time a moment ahead may have passed
    // by the time it is read on a busy machine, which is a wait at the cap.
    if (first->exchange(false)) return FakeResponse::Json(429, "{}").Header("Retry-After", "1");
    return FakeResponse::Json(200, R"({"data":[{"id":"r1"}]})");
  });
  // Configured at 20 requests per second for the reports tier.
  RunResult r = Run({"sync", "--resources", "reports", "--rate-limit", "20"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Two requests: the rate-limited one and its retry.
  EXPECT_EQ(svc_.Count("GET", "/v2/publishers/revenue"), 2u);
  EXPECT_TRUE(Contains(r.err, "rate limited, waiting 1s (attempt 1/")) << r.err;
  // The tier's pacer was slowed below the configured rate.
  EXPECT_TRUE(Contains(r.out, "{\"event\":\"sync_progress\",\"resource\":\"reports\",\"fetched\":1,\"rate_rps\":10.0}"))
      << r.out;
}

TEST_F(LocalDataE2E, PlaceholderCredentialFailsWithStatusFour) {
  ServeAll();
  RunOptions opts = Options();
  // A placeholder S2S token is refused before any publisher request is sent. Only the resource
  // using the app token succeeds (success 1), and the run exits 4.
  opts.env["KELVRIN_S2S_TOKEN"] = "<your-token>";
  RunResult r = Run({"sync"}, opts);
  EXPECT_EQ(r.exit_code, 4) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"success\":1,")) << r.out;
  EXPECT_EQ(svc_.Count("GET", "/v2/publishers/offers"), 0u);
}

TEST_F(LocalDataE2E, VerifyModeSendsNothing) {
  ServeAll();
  RunOptions opts = Options();
  opts.env["KELVRIN_VERIFY"] = "1";
  // In verify mode nothing reaches the service, and each resource emits a dry-run event instead of
  // fetching.
  RunResult r = Run({"sync", "--concurrency", "8"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(svc_.Requests().empty());
  EXPECT_TRUE(Contains(r.out, "{\"event\":\"sync_dryrun\",\"resource\":\"reports\"}\n")) << r.out;
  // One worker: the resources run in list order.
  EXPECT_LT(r.out.find("\"resource\":\"apps\""), r.out.find("\"resource\":\"publisher-offers\""));
  EXPECT_TRUE(Contains(r.out, "\"total_records\":0,\"resources\":4,\"success\":4,")) << r.out;
}

TEST_F(LocalDataE2E, SyncOptionErrors) {
  // An empty key before "=" is a usage error (exit 2). The --since value exits 1. Neither run
  // sends a request.
  RunResult param = Run({"sync", "--param", "=x"});
  EXPECT_EQ(param.exit_code, 2) << param.Describe();
  EXPECT_TRUE(Contains(param.err, "Error: invalid --param \"=x\": expected key=value\n")) << param.err;
  RunResult since = Run({"sync", "--since", "7D"});
  EXPECT_EQ(since.exit_code, 1) << since.Describe();
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(LocalDataE2E, ArchiveAndStatus) {
  // A status with nothing synced still creates the database file.
  RunResult none = Run({"workflow", "status"});
  EXPECT_EQ(none.exit_code, 0) << none.Describe();
  EXPECT_EQ(none.out, "No archived data. Run 'workflow archive' to sync.\n");
  EXPECT_TRUE(testing::FileExists(sb_.data_home() + "/kelvrin/data.db"));

  ServeAll();
  // Revenue answers 404, so reports errors. The archive still counts 4 resources and totals 241 =
  // 1 + 240 + 0, with the HTTP failure on stderr.
  svc_.Script("GET", "/v2/publishers/revenue", FakeResponse::Json(404, "{}"));
  RunResult r = Run({"workflow", "archive", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"resources_synced\": 4,")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"total_items\": 241")) << r.out;
  EXPECT_TRUE(Contains(r.err, "  reports: error: fetching reports: GET /v2/publishers/revenue "
                              "returned HTTP 404: Not Found\n"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "  publisher-offers: 240 synced\n")) << r.err;
}

TEST_F(LocalDataE2E, TailPollsUntilInterruptedOrTerminated) {
  svc_.Script("GET", "/offers", FakeResponse::Json(200, R"([{"id":"o1"},{"id":"o2"}])"));
  // Each signal gets a fresh tail with an hourly interval, so only the initial poll can happen
  // before the signal.
  for (int sig : {SIGTERM, SIGINT}) {
    svc_.ClearRequests();
    auto p = sb_.Start(ProgramPath("kelvrin"), {"tail", "offers", "--interval", "1h"}, Options());
    // Waits for the last record and the banner before signalling, so the signal arrives after
    // start-up has printed both.
    ASSERT_TRUE(p.WaitForStdout("\"id\":\"o2\"")) << p.Stderr();
    ASSERT_TRUE(p.WaitForStderr("Tailing offers every 1h0m0s (Ctrl+C to stop)\n"));
    p.Signal(sig);
    RunResult r = p.Wait();
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_TRUE(Contains(r.err, "\nShutting down gracefully...\n")) << r.err;
    auto lines = Lines(r.out);
    // One line per element of the scripted array. A graceful stop prints nothing more on stdout.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // rfind(..., 0) == 0 tests for a prefix. The event's keys appear in alphabetical order, with
    // the timestamp last.
    EXPECT_EQ(lines[0].rfind("{\"data\":{\"id\":\"o1\"},\"event\":\"data\",\"timestamp\":\"", 0), 0u)
        << lines[0];
    auto reqs = svc_.Requests("GET", "/offers");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("X-Api-Token"), kAppToken);
  }
}

TEST_F(LocalDataE2E, TailSinglePolls) {
  svc_.Script("GET", "/offers", FakeResponse::Json(404, "{}"));
  // A single poll whose fetch fails is only a warning: exit 0 after one request.
  RunResult failed = Run({"tail", "offers", "--follow=false"});
  EXPECT_EQ(failed.exit_code, 0) << failed.Describe();
  EXPECT_TRUE(Contains(failed.err, "warning: initial fetch failed: ")) << failed.err;
  EXPECT_EQ(svc_.Count("GET", "/offers"), 1u);

  svc_.Script("GET", "/rewards", FakeResponse::Json(200, R"({"balance":3})"));
  RunOptions opts = Options();
  // With this variable set, tail polls once and prints the object response as one data event
  // without the banner, even without --follow=false.
  opts.env["KELVRIN_DOGFOOD"] = "1";
  RunResult dog = Run({"tail", "rewards"}, opts);
  EXPECT_EQ(dog.exit_code, 0) << dog.Describe();
  EXPECT_TRUE(Contains(dog.out, "{\"data\":{\"balance\":3},\"event\":\"data\"")) << dog.out;
  EXPECT_FALSE(Contains(dog.err, "Tailing")) << dog.err;
}

TEST_F(LocalDataE2E, ImportSendsEachObjectLine) {
  svc_.Handle("POST", "/offers", [](const RecordedRequest& r) {
    // Any body containing "bad" is refused with 422. Everything else is created.
    if (Contains(r.body, "bad")) return FakeResponse::Json(422, R"({"error":"invalid"})");
    return FakeResponse::Json(201, R"({"id":"new"})");
  });
  const std::string file = sb_.work_dir() + "/data.jsonl";
  // The input has a blank line, a comment, a JSON array, a good object and a bad object.
  ASSERT_TRUE(testing::WriteFile(file,
                                 "\n# comment\n[1]\n{\"title\":\"good\",\"n\":1}\n{\"title\":\"bad\"}\n"));
  RunResult r = Run({"import", "offers", "--input", file, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Skipped 2 (blank and comment), failed 2 (the array, never sent, and the 422), succeeded 1.
  EXPECT_EQ(r.out, "{\n  \"failed\": 2,\n  \"skipped\": 2,\n  \"succeeded\": 1\n}\n");
  auto posts = svc_.Requests("POST", "/offers");
  ASSERT_EQ(posts.size(), 2u);
  // The body is re-serialised with its keys sorted, not forwarded verbatim.
  EXPECT_EQ(posts[0].body, R"({"n":1,"title":"good"})");
  EXPECT_EQ(posts[0].Header("X-Api-Token"), kAppToken);

  svc_.ClearRequests();
  // The dry run sends nothing, so the bad object counts as succeeded. Only the array fails.
  RunResult dry = Run({"import", "offers", "-i", file, "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.Describe();
  EXPECT_TRUE(Contains(dry.err, "Import complete: 2 succeeded, 1 failed, 2 skipped\n")) << dry.err;
  EXPECT_TRUE(svc_.Requests().empty());

  RunOptions piped = Options();
  piped.stdin_text = "{\"title\":\"from stdin\"}\n";
  // "-" reads stdin instead of a file.
  RunResult in = Run({"import", "offers", "--input", "-"}, piped);
  EXPECT_EQ(in.exit_code, 0) << in.Describe();
  EXPECT_EQ(svc_.Count("POST", "/offers"), 1u);

  RunResult missing = Run({"import", "offers", "--input", sb_.work_dir() + "/none.jsonl"});
  // A missing input file exits 1. Omitting --input altogether is a usage error, exit 2.
  EXPECT_EQ(missing.exit_code, 1) << missing.Describe();
  EXPECT_TRUE(Contains(missing.err, "Error: opening input file: ")) << missing.err;
  RunResult usage = Run({"import", "offers"});
  EXPECT_EQ(usage.exit_code, 2) << usage.Describe();
}

TEST_F(LocalDataE2E, SearchOnATerminalPrintsTheNoteAndOneRecordALine) {
  ServeAll();
  ASSERT_EQ(Run({"sync", "--resources", "reports"}).exit_code, 0);
  testing::TerminalOptions term;
  // Only stdout is a terminal. The note on stderr stays plain text for the assertion.
  term.stderr_on_terminal = false;
  auto p = sb_.StartOnTerminal(ProgramPath("kelvrin"), {"search", "r1", "--data-source", "local"},
                               Options(), term);
  RunResult r = p.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // A cached, local result reports that its sync time is unknown.
  EXPECT_TRUE(Contains(r.err, "1 results (cached, synced unknown)")) << r.err;
  // Accepts either key order of the record printed as one line.
  EXPECT_TRUE(Contains(testing::PlainText(r.screen), "{\"amount\":12.5,\"id\":\"r1\"}\n") ||
              Contains(testing::PlainText(r.screen), "{\"id\":\"r1\",\"amount\":12.5}\n"))
      << r.screen;

  // This search has no --data-source flag, yet it still reports the local source.
  auto none = sb_.StartOnTerminal(ProgramPath("kelvrin"), {"search", "nothing-like-this"},
                                  Options(), term);
  RunResult n = none.Wait();
  EXPECT_EQ(n.exit_code, 0) << n.Describe();
  EXPECT_TRUE(Contains(n.err, "No results (source: local)\n")) << n.err;
}

TEST_F(LocalDataE2E, DeliveredTailAndImportKeepTheirOwnStreams) {
  svc_.Script("GET", "/offers", FakeResponse::Json(200, R"([{"id":"o1"}])"));
  svc_.Script("POST", "/offers", FakeResponse::Json(201, "{}"));
  const std::string sink = sb_.work_dir() + "/out.json";
  // With --deliver to a file, tail still prints the event on stdout.
  RunResult tail = Run({"tail", "offers", "--follow=false", "--deliver", "file:" + sink});
  ASSERT_EQ(tail.exit_code, 0) << tail.Describe();
  EXPECT_TRUE(Contains(tail.out, "{\"data\":{\"id\":\"o1\"},\"event\":\"data\"")) << tail.out;

  const std::string file = sb_.work_dir() + "/in.jsonl";
  ASSERT_TRUE(testing::WriteFile(file, "{\"a\":1}\n"));
  RunResult imp = Run({"import", "offers", "-i", file, "--deliver", "file:" + sink});
  ASSERT_EQ(imp.exit_code, 0) << imp.Describe();
  // Import still prints its summary on stderr when delivering to a file.
  EXPECT_TRUE(Contains(imp.err, "Import complete: 1 succeeded, 0 failed, 0 skipped\n")) << imp.err;

  // A query string in the resource name is refused with exit 1 before any request. The count stays
  // at the first tail's one request.
  RunResult bad = Run({"tail", "offers?x=1", "--follow=false"});
  EXPECT_EQ(bad.exit_code, 1) << bad.Describe();
  EXPECT_EQ(svc_.Count("GET", "/offers"), 1u);
}


// analytics --group-by reads the records one at a time, past the memory
// map: over a store of 120 MB of records its peak memory stays far below the
// store's size (the program, its libraries and the engine's page cache take
// about 10 MB).
TEST(AnalyticsE2E, GroupByMemoryDoesNotGrowWithTheStore) {
  // A bare sandbox: this test needs no fake service.
  Sandbox sb;
  const std::string db = sb.work_dir() + "/big.db";
  constexpr int kRecords = 20000;
  // The store is written by a child process: the program's peak counts the
  // memory of the process it was started from until it runs.
  auto fill = [&db]() {
    // 20000 records of about 6000 bytes each, roughly 120 MB.
    const std::string padding(6000, 'p');
    store::Options writer;
    writer.batch_writer = true;
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(), db, writer);
    if (!st.ok()) return false;
    std::vector<std::string> batch;
    for (int i = 0; i < kRecords; i++) {
      // i % 10 maps 0–4 to s0, 5–7 to s1 and 8–9 to s2, which gives the 10000/6000/4000 split
      // expected below.
      const char* status = i % 10 < 5 ? "s0" : i % 10 < 8 ? "s1" : "s2";
      batch.push_back(R"({"id":"r)" + std::to_string(i) + R"(","status":")" + status +
                      R"(","note":")" + padding + R"("})");
      // Writes in batches of 1000 and flushes the remainder at the last index.
      if (batch.size() == 1000 || i == kRecords - 1) {
        if ((*st)->UpsertBatch("offers", batch).error) return false;
        batch.clear();
      }
    }
    // The child reports success only when Close returns no error.
    return !(*st)->Close();
  };
  pid_t filler = ::fork();
  ASSERT_GE(filler, 0);
  // The child leaves with _exit, which skips the parent's atexit handlers and test teardown.
  if (filler == 0) ::_exit(fill() ? 0 : 1);
  int filled = 0;
  ASSERT_EQ(::waitpid(filler, &filled, 0), filler);
  ASSERT_TRUE(WIFEXITED(filled) && WEXITSTATUS(filled) == 0) << filled;

  testing::PipedProgram program(
      ProgramPath("kelvrin"),
      {.args = {"analytics", "--type", "offers", "--group-by", "status", "--db", db},
       .env = sb.BaseEnv(),
       .work_dir = sb.work_dir(),
       .stderr_to_null = true});
  ASSERT_GT(program.pid(), 0) << program.error();
  // Closes stdin so the program sees end of input at once.
  program.CloseInput();
  std::string out;
  while (auto line = program.ReadLine(testing::kWait)) out += *line + "\n";
  auto exit = program.Wait(testing::kWait);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0) << exit->status;
  EXPECT_EQ(out, "status\tCount\n---\t-----\ns0\t10000\ns1\t6000\ns2\t4000\n");
  // 40 MiB, a third of the store's size.
  constexpr long kBoundKiB = 40 * 1024;
  EXPECT_PEAK_BELOW_KIB(exit->peak_kib, kBoundKiB);
}

}  // namespace
}  // namespace kelvrin
