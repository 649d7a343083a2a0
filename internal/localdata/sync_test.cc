/*
 * Tests the local-data sync command end to end by running it in a LocalTree against a TestStore,
 * with every getter GET answered by a scripted answer instead of the network. The fixture's Sync
 * method installs hooks that build the client, freeze the steady clock, capture the worker count
 * and hand each resource a ScriptedGetter taken from a per-test answer map, defaulting to two
 * items. After the run it maps each recorded GET path back to a resource name, to count calls and
 * keep the first request's params. The fixture cases check tiers, worker counts, page caps,
 * checkpoints, option errors, exit codes and output, while standalone tests cover the
 * since-duration, key=value and tier helpers directly.
 */
#include "internal/localdata/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/client/client.h"
#include "internal/localdata/localdata_testing.h"
#include "internal/output/terminal.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::localdata {

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::HTTPError;
using testing::ObjectArray;
using testing::ScriptedGetter;

using Answer = ScriptedGetter::Answer;

// Every call, whatever its params or index, returns the same n-object array with no next_cursor,
// so a resource answered this way finishes after one GET; the default of two items gives the 8
// records across 4 resources expected below.
Answer Items(int n) {
  return [n](auto&, auto&, int) -> Result<std::string> { return ObjectArray(n); };
}
// Each call yields the same HTTP error; the tests use 403 for access skips and 500 for failures.
Answer Fails(int status, std::string body) {
  return [status, body](auto&, auto&, int) -> Result<std::string> {
    return HTTPError(status, body);
  };
}
// Full pages of publisher-offers, `pages` of them, then a short one.
Answer Pages(int pages) {
  // The call index counts from zero, as the counts below rely on: Pages(12) answers calls 0 to 11
  // with 100 objects and cursors c1 to c12, then call 12 with 3 objects and no cursor, so an
  // uncapped run makes 13 GETs.
  return [pages](auto&, const client::Params& p, int call) -> Result<std::string> {
    // Objects on each page are built with a prefix from the call index, p0- on the first call, and
    // the cursor names the following call, so a run stopped after one page leaves c1 behind.
    std::string prefix = "p";
    prefix += std::to_string(call);
    prefix += "-";
    std::string next = "c";
    next += std::to_string(call + 1);
    // Once call reaches pages the answer carries no next_cursor, ending pagination; params are
    // ignored, so the answer depends only on how many GETs this getter has seen.
    if (call >= pages) return "{\"data\":" + ObjectArray(3, prefix) + "}";
    (void)p;
    return "{\"data\":" + ObjectArray(100, prefix) + ",\"next_cursor\":\"" + next + "\"}";
  };
}

// Collects what one command run showed: exit status and streams, plus what the hooks and getters
// observed.
struct SyncRun {
  testing::TreeRun run;
  std::map<std::string, int> calls;       // GETs per resource
  std::map<std::string, std::string> tiers;  // tier of each resource's client
  // Params of the earliest GET recorded for each resource, used to check whether a resume cursor
  // was sent.
  std::map<std::string, client::Params> firstParams;
  // Set by the onWorkers hook; stays 0 if the command never reports a worker count.
  int workers = 0;
  // Dry-run flag of the client passed to the last getter created.
  bool dryRun = false;
};

class SyncCmdTest : public ::testing::Test {
 protected:
  // Runs sync with --db on this fixture's store, so checkpoints and rows persist across Sync calls
  // within one test; env sets variables on the command's flags.
  SyncRun Sync(std::vector<std::string> args, std::map<std::string, Answer> answers = {},
               std::map<std::string, std::string> env = {}) {
    SyncRun out;
    auto hooks = std::make_shared<syncRunHooks>();
    hooks->newClient = []() -> Result<client::Client> { return client::New(nullptr, base::Environment(), {}, 0); };
    // Start and end read the same instant, which is why summaries report duration_ms 0 and 0.0s.
    hooks->steadyNow = [] { return std::chrono::steady_clock::time_point{}; };
    hooks->onWorkers = [&out](int n) { out.workers = n; };
    // Workers may request getters concurrently, so the mutex guards out, answers and getters
    // inside the hook.
    std::mutex mu;
    std::vector<std::shared_ptr<ScriptedGetter>> getters;
    hooks->getter = [&](const client::Client& c, std::string_view resource) {
      std::lock_guard lock(mu);
      std::string r(resource);
      out.tiers[r] = c.Tier();
      out.dryRun = c.DryRun;
      Answer a = answers.count(r) ? answers[r] : Items(2);
      auto g = std::make_shared<ScriptedGetter>(a);
      // Holding a shared pointer lets the calls be read after the command has destroyed its own
      // getter.
      getters.push_back(g);
      // Adapter forwarding Get to the shared ScriptedGetter and reporting a rate limit of 0.
      struct Shared : syncGetter {
        std::shared_ptr<ScriptedGetter> g;
        Result<client::Response> Get(const cliutil::Context& ctx, std::string_view path,
                                     const client::Params& p) override {
          return g->Get(ctx, path, p);
        }
        double RateLimit() const override { return 0; }
      };
      auto s = std::make_unique<Shared>();
      s->g = g;
      return std::unique_ptr<syncGetter>(std::move(s));
    };
    testing::LocalTree tree;
    for (const auto& [name, value] : env) tree.flags().env.Set(name, value);
    tree.flags().humanFriendly = humanFriendly_;
    tree.Add(newSyncCmdWithHooks(tree.flags(), hooks));
    std::vector<std::string> argv = {"sync", "--db", st_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    out.run = tree.Run(argv);
    // Attributes each recorded GET to whichever resource has that path; the first call seen for a
    // resource also records its params.
    for (const auto& g : getters) {
      for (const auto& call : g->calls()) {
        for (const auto& r : syncResourceNames()) {
          if (*syncResourcePath(r) == call.path) {
            if (out.calls[r]++ == 0) out.firstParams[r] = call.params;
          }
        }
      }
    }
    return out;
  }
  testing::TestStore st_;
  bool humanFriendly_ = false;  // --human-friendly
};

// With Items(2) everywhere, four resources of two records give total_records 8; apps alone runs on
// the client tier, the rest on s2s.
TEST_F(SyncCmdTest, AllFourResourcesOnTheirTiers) {
  SyncRun r = Sync({});
  ASSERT_EQ(r.run.status, 0) << r.run.message;
  EXPECT_EQ(r.tiers, (std::map<std::string, std::string>{{"apps", "client"},
                                                         {"publisher-offers", "s2s"},
                                                         {"reports", "s2s"},
                                                         {"reports-report", "s2s"}}));
  // Without --concurrency the command reports four workers.
  EXPECT_EQ(r.workers, 4);
  EXPECT_THAT(r.run.out, HasSubstr("{\"event\":\"sync_summary\",\"total_records\":8,"
                                   "\"resources\":4,\"success\":4,\"warned\":0,\"errored\":0,"
                                   "\"duration_ms\":0}\n"));
  // In JSON mode nothing reaches stderr.
  EXPECT_EQ(r.run.err, "");
}

TEST_F(SyncCmdTest, ResourcesFlagLimitsTheRun) {
  SyncRun r = Sync({"--resources", "reports"});
  EXPECT_EQ(r.run.status, 0);
  // Only reports is fetched, and once, since Items returns no cursor.
  EXPECT_EQ(r.calls, (std::map<std::string, int>{{"reports", 1}}));
}

TEST_F(SyncCmdTest, WorkerCount) {
  // Zero and negative concurrency fall back to 4.
  EXPECT_EQ(Sync({"--concurrency", "0"}).workers, 4);
  EXPECT_EQ(Sync({"--concurrency", "-3"}).workers, 4);
  EXPECT_EQ(Sync({"--concurrency", "8"}).workers, 8);
  // KELVRIN_VERIFY=1 overrides --concurrency to one worker and makes the client dry-run; the value
  // true does not.
  SyncRun verify = Sync({"--concurrency", "8"}, {}, {{"KELVRIN_VERIFY", "1"}});
  EXPECT_EQ(verify.workers, 1);
  EXPECT_TRUE(verify.dryRun);
  EXPECT_FALSE(Sync({}, {}, {{"KELVRIN_VERIFY", "true"}}).dryRun);
}

TEST_F(SyncCmdTest, PageCaps) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int calls;
  } cases[] = {
      {{"--resources", "publisher-offers"}, {}, 13},
      {{"--resources", "publisher-offers"}, {{"KELVRIN_DOGFOOD", "1"}}, 10},
      {{"--resources", "publisher-offers", "--max-pages", "0"}, {{"KELVRIN_DOGFOOD", "1"}}, 13},
      {{"--resources", "publisher-offers", "--max-pages", "3"}, {}, 3},
      {{"--resources", "publisher-offers", "--latest-only", "--max-pages", "5"}, {}, 1},
  };
  // Pages(12) needs 13 GETs: uncapped that is the count, KELVRIN_DOGFOOD=1 caps it at 10, an
  // explicit --max-pages 0 lifts that cap, --max-pages 3 stops at 3, and --latest-only fetches one
  // page even when --max-pages allows 5.
  for (const auto& c : cases) {
    SyncRun r = Sync(c.args, {{"publisher-offers", Pages(12)}}, c.env);
    EXPECT_EQ(r.run.status, 0) << r.run.message;
    EXPECT_EQ(r.calls["publisher-offers"], c.calls) << ::testing::PrintToString(c.args);
  }
}

TEST_F(SyncCmdTest, LatestOnlyClearsTheCursorUnlessSinceIsGiven) {
  // A capped run leaves a cursor behind.
  Sync({"--resources", "publisher-offers", "--max-pages", "1"}, {{"publisher-offers", Pages(5)}});
  // Pages(5) with one page allowed stops after call 0, whose cursor c1 becomes the checkpoint.
  auto state = st_->GetSyncState("publisher-offers");
  ASSERT_EQ(state->cursor, "c1");

  SyncRun latest = Sync({"--resources", "publisher-offers", "--latest-only"},
                        {{"publisher-offers", Pages(5)}});
  // Even with c1 stored, --latest-only sends no page param on its first GET and stops after that
  // page.
  EXPECT_EQ(latest.firstParams["publisher-offers"].count("page"), 0u);
  EXPECT_EQ(latest.calls["publisher-offers"], 1);

  // A further capped run stores c1 again before the --since case.
  Sync({"--resources", "publisher-offers", "--max-pages", "1"}, {{"publisher-offers", Pages(5)}});
  // Text mode is on for this run only, so the warning appears in the stderr form asserted below.
  humanFriendly_ = true;
  SyncRun withSince = Sync({"--resources", "publisher-offers", "--latest-only", "--since", "7d"},
                           {{"publisher-offers", Pages(5)}});
  humanFriendly_ = false;
  // Six GETs are Pages(5)'s five full pages plus the short one, so --latest-only did not limit
  // this run.
  EXPECT_EQ(withSince.calls["publisher-offers"], 6);
  EXPECT_THAT(withSince.run.err,
              HasSubstr("warning: --latest-only ignored because --since is set; --since takes "
                        "precedence\n"));
}

TEST_F(SyncCmdTest, FullClearsEveryNamedCheckpoint) {
  // SaveSyncState returns a falsy value on success; reports starts with cursor old.
  ASSERT_FALSE(st_->SaveSyncState("reports", "old", 9));
  SyncRun r = Sync({"--full", "--resources", "reports,bogus"}, {{"reports", Fails(500, "x")}});
  // The cursor is cleared even though fetching reports failed with 500.
  EXPECT_EQ(st_->GetSyncState("reports")->cursor, "");
  // bogus is no known resource, yet after --full its state has last_synced_at set.
  EXPECT_TRUE(st_->GetSyncState("bogus")->last_synced_at.has_value());
}

TEST_F(SyncCmdTest, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--resource-param", "offers:limit=5"},
       2,
       "--resource-param references unknown resource(s): offers (known: apps, "
       "publisher-offers, reports, reports-report)"},
      {{"--resource-param", "zz:a=1", "--resource-param", "offers:b=2", "--resource-param",
        "zz:c=3"},
       2,
       "--resource-param references unknown resource(s): offers, zz (known: apps, "
       "publisher-offers, reports, reports-report)"},
      {{"--resource-param", "apps"}, 2, "invalid --resource-param \"apps\": expected resource:key=value"},
      {{"--param", "=x"}, 2, "invalid --param \"=x\": expected key=value"},
      {{"--global-param", "novalue"}, 2, "invalid --global-param \"novalue\": expected key=value"},
      {{"--since", "7D"}, 1, "invalid --since value \"7D\": expected format like 7d, 24h, 1w, or 30m"},
      {{"--since", "1.5h"}, 1, "invalid --since value \"1.5h\": expected format like 7d, 24h, 1w, or 30m"},
      {{"--since", "7"}, 1, "invalid --since value \"7\": expected format like 7d, 24h, 1w, or 30m"},
  };
  // Bad options are rejected before any GET: param syntax errors exit 2, a bad --since exits 1,
  // and unknown resources in --resource-param are listed without repeats, offers before zz.
  for (const auto& c : cases) {
    SyncRun r = Sync(c.args);
    EXPECT_EQ(r.run.status, c.status) << c.message;
    EXPECT_EQ(r.run.message, c.message);
    EXPECT_TRUE(r.calls.empty());
  }
  // An empty param value and spaces around a --since value are both accepted.
  EXPECT_EQ(Sync({"--resource-param", "apps:limit="}).run.status, 0);
  EXPECT_EQ(Sync({"--since", " 2w "}).run.status, 0);
}

TEST_F(SyncCmdTest, ExitPolicy) {
  Answer denied = Fails(403, "Forbidden");
  Answer broken = Fails(500, "Internal Server Error");
  Answer placeholder = [](auto&, auto&, int) -> Result<std::string> {
    return Error::Wrap("S2S token", client::ErrAuthPlaceholderCredential());
  };
  // JSON event expected when a non-critical failure is downgraded to exit 0.
  const std::string tolerated =
      "{\"event\":\"sync_warning\",\"reason\":\"exit_policy_default_changed\",\"errored\":1,"
      "\"message\":\"1 resource(s) failed but exit code is 0 because the new default treats "
      "non-critical failures as warnings. Pass --strict to restore the old behavior, or annotate "
      "critical resources with x-critical: true. See CHANGELOG.\"}\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, Answer> answers;
    int status;
    std::string message;
    bool toleratedLine;
  } cases[] = {
      {{},
       {{"apps", denied}, {"publisher-offers", denied}, {"reports", denied}, {"reports-report", denied}},
       1,
       "4 resource(s) skipped due to insufficient access",
       false},
      {{}, {{"reports", broken}}, 0, "", true},
      {{"--strict"}, {{"reports", broken}}, 1, "1 resource(s) failed to sync", false},
      {{}, {{"reports", denied}}, 0, "", false},
      {{"--resources", "apps,reports"}, {{"reports", placeholder}}, 4, "", false},
      {{"--resources", "bogus"}, {}, 1, "1 resource(s) failed to sync", false},
      {{"--resources", "apps,reports"}, {{"apps", broken}, {"reports", denied}}, 1,
       "1 resource(s) failed to sync", false},
  };
  // All four denied exits 1 as access skips; a 500 on reports exits 0 with the tolerated line, or
  // 1 under --strict; a lone 403 exits 0 without it; a placeholder credential exits 4; an unknown
  // resource, and an apps 500 beside a denied reports, both exit 1.
  for (const auto& c : cases) {
    SyncRun r = Sync(c.args, c.answers);
    EXPECT_EQ(r.run.status, c.status) << r.run.message;
    // Empty messages go unchecked; the placeholder message is asserted separately below.
    if (!c.message.empty()) {
      EXPECT_EQ(r.run.message, c.message);
    }
    EXPECT_EQ(r.run.out.find(tolerated) != std::string::npos, c.toleratedLine) << r.run.out;
  }
  SyncRun ph = Sync({"--resources", "apps,reports"}, {{"reports", placeholder}});
  // Context nests: fetching reports wraps the S2S token context, which wraps the placeholder
  // error.
  EXPECT_EQ(ph.run.message, "fetching reports: S2S token: auth placeholder credential");
}

TEST_F(SyncCmdTest, SummaryCountsOnlySuccessfulResources) {
  // The first GET returns a full page and cursor c2; any request carrying a page param fails with
  // 502, so publisher-offers errors on its second page.
  Answer partial = [](auto&, const client::Params& p, int) -> Result<std::string> {
    if (p.count("page")) return HTTPError(502, "Bad Gateway");
    return "{\"data\":" + ObjectArray(100) + ",\"next_cursor\":\"c2\"}";
  };
  SyncRun r = Sync({"--resources", "apps,publisher-offers"}, {{"publisher-offers", partial}});
  // total_records counts only apps' two records, yet the 100 rows from publisher-offers' first
  // page stay stored.
  EXPECT_THAT(r.run.out, HasSubstr("\"total_records\":2,\"resources\":2,\"success\":1,"
                                   "\"warned\":0,\"errored\":1"));
  EXPECT_EQ(*st_->Count("publisher-offers"), 100);
}

TEST_F(SyncCmdTest, TextMode) {
  humanFriendly_ = true;
  SyncRun r = Sync({"--resources", "apps,reports"}, {{"reports", Fails(403, "Forbidden")}});
  SyncRun failed = Sync({"--resources", "apps,reports"}, {{"reports", Fails(500, "x")}});
  humanFriendly_ = false;
  // In text mode stdout stays empty and everything goes to stderr; the summary mentions warned
  // resources only when there are some, and the tolerated warning lacks the JSON event's CHANGELOG
  // pointer.
  EXPECT_EQ(r.run.out, "");
  EXPECT_THAT(r.run.err, HasSubstr("  apps: 2 synced (done)\n"));
  EXPECT_THAT(r.run.err, HasSubstr("  reports: warning: skipped reports: forbidden\n"));
  EXPECT_THAT(r.run.err, HasSubstr("Sync complete: 2 records across 2 resources (1 warned, 0.0s)\n"));
  EXPECT_THAT(failed.run.err, HasSubstr("  reports: error: fetching reports: GET /p returned HTTP 500: x\n"));
  EXPECT_THAT(failed.run.err, HasSubstr("Sync complete: 2 records across 2 resources (0.0s)\n"));
  EXPECT_THAT(failed.run.err,
              HasSubstr("warning: 1 resource(s) failed but exit code is 0 because the new default "
                        "treats non-critical failures as warnings. Pass --strict to restore the "
                        "old behavior, or annotate critical resources with x-critical: true.\n"));
}

TEST(SyncParse, SinceDurations) {
  const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  struct Case {
    const char* text;
    std::chrono::minutes back;
  } cases[] = {
      {"7d", std::chrono::hours(24 * 7)}, {"24h", std::chrono::hours(24)},
      {"1w", std::chrono::hours(24 * 7)}, {"30m", std::chrono::minutes(30)},
      {" 2w ", std::chrono::hours(24 * 14)}, {"0h", std::chrono::minutes(0)},
  };
  // Units d, h, w and m are accepted, surrounding spaces trimmed, and 0h yields now itself.
  for (const auto& c : cases) {
    auto t = parseSinceDuration(c.text, now);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(now - *t, c.back) << c.text;
  }
  // Rejected: uppercase unit, fraction, missing unit, sign, missing count, inner space, unknown
  // unit, empty text.
  for (const char* bad : {"7D", "1.5h", "7", "-1d", "d", "7 d", "7y", ""}) {
    EXPECT_EQ(parseSinceDuration(bad, now).error().message(),
              "expected format like 7d, 24h, 1w, or 30m")
        << bad;
  }
  // A count too long for an integer reports out of range rather than a format error.
  EXPECT_THAT(parseSinceDuration("99999999999999999999d", now).error().message(),
              HasSubstr("out of range"));
  // Huge counts go back a century at most, never past what the clock holds.
  for (const char* huge : {"9223372036854775807w", "1099511627776m", "153722867280912h"}) {
    // These counts parse but exceed the clamp, so each lands exactly 100 × 366 days back: 527,040
    // minutes per year, 52,704,000 in all.
    auto t = parseSinceDuration(huge, now);
    ASSERT_TRUE(t.ok()) << huge;
    EXPECT_EQ(now - *t, std::chrono::minutes(int64_t{100} * 366 * 24 * 60)) << huge;
  }
}

TEST(SyncParse, KeyValueFlags) {
  // Each flag splits at its first =, so a=2=3 gives key a value 2=3 and replaces a=1; keys are
  // case-sensitive and empty values kept.
  auto m = parseSyncKVFlags({"a=1", "b=", "a=2=3", "A=x"}, "--param");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (syncParamMap{{"a", "2=3"}, {"b", ""}, {"A", "x"}}));
  // Resource params split at the first : then the first =, so apps:k=v:w=x gives key k value
  // v:w=x.
  auto p = parseSyncUserParams({}, {"apps:k=v:w=x", "apps:e="}, {});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->perResource.at("apps"), (syncParamMap{{"k", "v:w=x"}, {"e", ""}}));
  // Rejected: empty resource, empty key, no = and no :.
  for (const char* bad : {":k=v", "apps:=v", "apps:k", "apps"}) {
    EXPECT_FALSE(parseSyncUserParams({}, {bad}, {}).ok()) << bad;
  }
}

TEST(SyncTiers, ClientForResource) {
  client::Client c = client::New(nullptr, base::Environment(), {}, 0);
  // The resource name picks the tier: apps gets client, reports-report s2s, an unknown name an
  // empty tier.
  EXPECT_EQ(syncClientForResource(c, "apps").Tier(), "client");
  EXPECT_EQ(syncClientForResource(c, "reports-report").Tier(), "s2s");
  EXPECT_EQ(syncClientForResource(c, "offers").Tier(), "");
}

}  // namespace
}  // namespace kelvrin::localdata
