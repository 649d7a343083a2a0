/*
 * Tests of the sync page loop, which run syncResource against scripted answers (ScriptedGetter) or
 * against a loopback FakeService reached through the real API client. Each run gets its own
 * TestStore or the fixture's store. SyncLoopTest::Sync hands the run its own writers and a fixed
 * clock, then returns the NDJSON event lines, the text lines and the syncResult together. Most
 * tests then check the requests made, the events, the counts and the checkpoint left in
 * sync_state. syncCursorMemory, the denial and missing-argument text tables, and the resource path
 * table are tested directly, with no loop.
 */
#include "internal/localdata/sync_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "internal/base/environment.h"
#include "internal/client/api_error.h"
#include "internal/config/config.h"
#include "internal/localdata/localdata_testing.h"
#include "tests/support/fake_service.h"

namespace kelvrin::localdata {

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::HTTPError;
using testing::ObjectArray;
using testing::ScriptedGetter;
using testing::TestStore;

// Builds one page body with n objects from ObjectArray. next_cursor appears only when `next` is
// non-empty, so Page(40, "c", "") is a last page with no cursor.
std::string Page(int n, const std::string& prefix, const std::string& next) {
  std::string body = "{\"data\":" + ObjectArray(n, prefix);
  if (!next.empty()) body += ",\"next_cursor\":\"" + next + "\"";
  return body + "}";
}

// Pages 100, 100, 40 of publisher-offers, chained by c2 and c3.
Result<std::string> ThreePages(const std::string&, const client::Params& p, int) {
  // Answers by the "page" parameter: none gives the first page, which names c2; c2 gives a page
  // naming c3; anything else gives 40 items and no cursor. The run therefore takes three calls and
  // stores 100 + 100 + 40 = 240 records.
  auto it = p.find("page");
  if (it == p.end()) return Page(100, "a", "c2");
  if (it->second == "c2") return Page(100, "b", "c3");
  return Page(40, "c", "");
}

// Hooks for JSON events only. errOut and now stay unset, so the run takes the program's standard
// error and steady clock.
syncLoopHooks TextOff() {
  syncLoopHooks hooks;
  hooks.textMode = false;
  return hooks;
}

// What one run left behind: events is what went to options.out, and text is what went to
// hooks.errOut.
struct LoopRun {
  syncResult result;
  std::string events;
  std::string text;
};

class SyncLoopTest : public ::testing::Test {
 protected:
  // The options' writer, error stream and clock are the run's own.
  LoopRun Sync(syncGetter& g, std::string_view resource, syncResourceOptions options = {}) {
    command::StringWriter out, err;
    options.out = &out;
    options.hooks.errOut = &err;
    // Any writer, error stream or clock in the caller's options is overwritten here. The clock is
    // pinned at the epoch, so every duration_ms reads 0.
    options.hooks.now = [] { return std::chrono::steady_clock::time_point{}; };
    LoopRun r;
    r.result = syncResource(cliutil::Context::Background(), g, *st_, resource, options);
    r.events = out.str();
    r.text = err.str();
    return r;
  }
  // A resource with no saved state, or a failed read, gives a default SyncState. A test then sees
  // it as empty rather than failing on the Result.
  store::SyncState State(std::string_view resource) {
    auto s = st_->GetSyncState(resource);
    return s.ok() ? *s : store::SyncState{};
  }
  // One store for the whole test, so a second Sync in the same test sees the records and
  // checkpoint of the first.
  TestStore st_;
};

// Traces ThreePages. The first call sends only per_page=100 and no page. The next two send the
// cursors c2 and c3 that the earlier pages named. progress events carry the running total (100,
// 200, 240), and the finished run leaves no cursor and a total_count of 240.
TEST_F(SyncLoopTest, PaginatesWithCursorsAndClearsTheCheckpointAtTheEnd) {
  ScriptedGetter g(ThreePages);
  LoopRun r = Sync(g, "publisher-offers");
  ASSERT_FALSE(r.result.Err) << r.result.Err.message();
  EXPECT_EQ(r.result.Count, 240);
  auto calls = g.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, "/v2/publishers/offers");
  EXPECT_EQ(calls[0].params, (client::Params{{"per_page", "100"}}));
  EXPECT_EQ(calls[1].params.at("page"), "c2");
  EXPECT_EQ(calls[2].params.at("page"), "c3");
  EXPECT_EQ(State("publisher-offers").cursor, "");
  EXPECT_EQ(State("publisher-offers").total_count, 240);
  EXPECT_EQ(r.events,
            "{\"event\":\"sync_start\",\"resource\":\"publisher-offers\"}\n"
            "{\"event\":\"sync_progress\",\"resource\":\"publisher-offers\",\"fetched\":100}\n"
            "{\"event\":\"sync_progress\",\"resource\":\"publisher-offers\",\"fetched\":200}\n"
            "{\"event\":\"sync_progress\",\"resource\":\"publisher-offers\",\"fetched\":240}\n"
            "{\"event\":\"sync_complete\",\"resource\":\"publisher-offers\",\"total\":240,"
            "\"duration_ms\":0}\n");
  EXPECT_EQ(r.text, "");
}

// With a cap of 2 the run stops after the page that named c3. It keeps c3 as the checkpoint cursor
// with 200 records, and a second run on the same store asks for c3 first.
TEST_F(SyncLoopTest, PageCapKeepsTheNextCursorAndTheNextRunResumesThere) {
  ScriptedGetter g(ThreePages);
  LoopRun r = Sync(g, "publisher-offers", {.pageCap = 2});
  EXPECT_EQ(g.calls().size(), 2u);
  EXPECT_THAT(r.events, HasSubstr("\"reason\":\"max_pages_cap_hit\",\"message\":\"reached "
                                  "--max-pages cap of 2; data may be truncated."));
  EXPECT_EQ(State("publisher-offers").cursor, "c3");
  EXPECT_EQ(State("publisher-offers").total_count, 200);

  ScriptedGetter again(ThreePages);
  LoopRun second = Sync(again, "publisher-offers");
  ASSERT_FALSE(again.calls().empty());
  EXPECT_EQ(again.calls()[0].params.at("page"), "c3");
  // The store holds records, so the last sync time makes this incremental.
  EXPECT_THAT(second.events, HasSubstr("resource_not_incremental"));
}

// latestOnly at the cap drops the next cursor, so the cap produces no max_pages_cap_hit warning.
// Only the first page's 100 records are stored.
TEST_F(SyncLoopTest, LatestOnlyWithCapOneWarnsOfNothingAndKeepsNoCursor) {
  ScriptedGetter g(ThreePages);
  LoopRun r = Sync(g, "publisher-offers", {.pageCap = 1, .latestOnly = true});
  EXPECT_EQ(g.calls().size(), 1u);
  EXPECT_THAT(r.events, Not(HasSubstr("max_pages_cap_hit")));
  EXPECT_EQ(State("publisher-offers").cursor, "");
  EXPECT_EQ(r.result.Count, 100);
}

// A checkpoint saved while the store holds no records for the resource is not used. The first call
// sends no page, and no not-incremental event is reported.
TEST_F(SyncLoopTest, CheckpointOfAnEmptyStoreIsNotResumed) {
  ASSERT_FALSE(st_->SaveSyncState("publisher-offers", "stale", 5));
  ScriptedGetter g(ThreePages);
  LoopRun r = Sync(g, "publisher-offers");
  EXPECT_EQ(g.calls()[0].params.count("page"), 0u);
  EXPECT_THAT(r.events, Not(HasSubstr("resource_not_incremental")));
}

// A page counts as full at 100 items, the per_page the loop asks for. 100 items with no cursor
// warns. has_more:false says the end is real, and 99 items is not a full page, so neither of those
// warns. Each case stops after one call with no cursor kept.
TEST_F(SyncLoopTest, FullPageWithoutCursor) {
  struct Case {
    std::string body;
    bool warns;
  } cases[] = {
      {"{\"data\":" + ObjectArray(100) + "}", true},
      {"{\"data\":" + ObjectArray(100) + ",\"has_more\":false}", false},
      {"{\"data\":" + ObjectArray(99) + "}", false},
  };
  for (const auto& c : cases) {
    TestStore fresh;
    // The lambda captures the loop's case by reference and is used only inside this iteration,
    // while `c` is still valid.
    ScriptedGetter g([&](auto&, auto&, int) -> Result<std::string> { return c.body; });
    command::StringWriter out, err;
    syncLoopHooks hooks;
    hooks.textMode = false;
    hooks.errOut = &err;
    syncResult res = syncResource(cliutil::Context::Background(), g, *fresh, "publisher-offers",
                                  {.out = &out, .hooks = hooks});
    EXPECT_FALSE(res.Err);
    EXPECT_EQ(g.calls().size(), 1u);
    EXPECT_EQ(out.str().find("pagination_cursor_missing") != std::string::npos, c.warns) << c.body;
    auto state = fresh->GetSyncState("publisher-offers");
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->cursor, "");
  }
}

// Both the first page and the c2 page name c2. The second call hands out the cursor just followed,
// so the run stops after two calls and clears the checkpoint cursor.
TEST_F(SyncLoopTest, RepeatedNextCursorAbortsAndClearsTheCheckpoint) {
  ScriptedGetter g([](auto&, const client::Params& p, int) -> Result<std::string> {
    return Page(100, p.count("page") ? "b" : "a", "c2");
  });
  LoopRun r = Sync(g, "publisher-offers");
  EXPECT_EQ(g.calls().size(), 2u);
  EXPECT_THAT(r.events,
              HasSubstr("\"reason\":\"stuck_pagination\",\"message\":\"API returned the same next "
                        "cursor across two pages for resource publisher-offers; aborting"));
  EXPECT_EQ(State("publisher-offers").cursor, "");
}

// A service whose next cursors lead back to a page already fetched: the
// run ends at the first cursor it followed before, reports stuck pagination
// and clears the checkpoint, as for a cursor repeated at once.
TEST_F(SyncLoopTest, CyclingCursorsEndTheRunAsStuck) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> next;  // page asked for -> its next cursor
    std::vector<std::string> asked;           // the pages asked for, in order
  };
  // Over two pages: "" names c2, c2 names c3, and c3 names c2, which was already followed. So
  // three pages are asked for and 300 records stored before the stop.
  const Case cases[] = {
      {"over two pages", {{"", "c2"}, {"c2", "c3"}, {"c3", "c2"}}, {"", "c2", "c3"}},
      {"over three pages", {{"", "c2"}, {"c2", "c3"}, {"c3", "c4"}, {"c4", "c2"}}, {"", "c2", "c3", "c4"}},
      {"back after a run of pages",
       {{"", "c2"}, {"c2", "c3"}, {"c3", "c4"}, {"c4", "c5"}, {"c5", "c3"}},
       {"", "c2", "c3", "c4", "c5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore fresh;
    // Every page full and saying more follows; its items are its own.
    ScriptedGetter g([&](auto&, const client::Params& p, int) -> Result<std::string> {
      auto it = p.find("page");
      const std::string asked = it == p.end() ? "" : it->second;
      // The item prefix includes the page asked for, so every page stores 100 new ids. c.next.at
      // throws on a page missing from the map, so each case lists every page it can be asked for.
      return Page(100, "p" + asked + "-", c.next.at(asked)) ;
    });
    command::StringWriter out, err;
    syncResult res = syncResource(cliutil::Context::Background(), g, *fresh, "publisher-offers",
                                  {.out = &out, .hooks = {.errOut = &err}});
    ASSERT_FALSE(res.Err) << res.Err.message();
    std::vector<std::string> asked;
    for (const auto& call : g.calls()) {
      auto it = call.params.find("page");
      asked.push_back(it == call.params.end() ? "" : it->second);
    }
    EXPECT_EQ(asked, c.asked);
    // The page whose next cursor repeats is still stored before the run stops, so the count is 100
    // for every page asked.
    const int64_t stored = 100 * static_cast<int64_t>(c.asked.size());
    EXPECT_EQ(res.Count, stored);
    EXPECT_THAT(out.str(), HasSubstr("{\"event\":\"sync_warning\",\"resource\":\"publisher-offers\","
                                     "\"reason\":\"stuck_pagination\",\"message\":\"API returned the same "
                                     "next cursor across two pages for resource publisher-offers; aborting "
                                     "to prevent budget waste.\"}\n"));
    EXPECT_THAT(out.str(), HasSubstr("{\"event\":\"sync_complete\",\"resource\":\"publisher-offers\","
                                     "\"total\":" + std::to_string(stored)));
    auto state = fresh->GetSyncState("publisher-offers");
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->cursor, "");
    EXPECT_EQ(state->total_count, stored);
  }
}

// The same in text mode: the stuck line on standard error.
TEST_F(SyncLoopTest, CyclingCursorsInTextMode) {
  // "" names c2, c2 names c3, and c3 names c2 again: three calls, with items prefixed by the
  // cursor that fetched them. In text mode nothing goes to the event writer. The stuck line goes
  // to errOut, opening with a line feed.
  ScriptedGetter g([](auto&, const client::Params& p, int) -> Result<std::string> {
    auto it = p.find("page");
    if (it == p.end()) return Page(100, "a", "c2");
    return Page(100, it->second, it->second == "c2" ? "c3" : "c2");
  });
  syncResourceOptions options;
  options.hooks.textMode = true;
  LoopRun r = Sync(g, "publisher-offers", options);
  EXPECT_EQ(g.calls().size(), 3u);
  EXPECT_EQ(r.events, "");
  EXPECT_THAT(r.text, HasSubstr("\n  publisher-offers: API returned the same next cursor across two pages; "
                                "aborting to prevent budget waste.\n"));
}

// What the memory of cursors keeps and when it sees a cycle: at its first
// repeat while every cursor fits in it, and a cycle no longer than the
// recent cursors however long the lead before it; past both a longer cycle
// later, yet always; and never keeping more than the bounds.
TEST(SyncCursorMemoryTest, EveryCycleEndsAndMemoryStaysBounded) {
  for (size_t exact : {size_t{0}, size_t{1}, size_t{3}, size_t{64}}) {
    for (size_t recent : {size_t{1}, size_t{4}}) {
      for (int lead = 0; lead <= 6; ++lead) {
        for (int cycle = 1; cycle <= 20; ++cycle) {
          SCOPED_TRACE(::testing::Message() << "bound " << exact << ", recent " << recent << ", lead " << lead
                                            << ", cycle " << cycle);
          syncCursorMemory memory(exact, recent);
          // The cursors the service gives: `lead` once, then `cycle` for ever.
          auto cursor = [&](int i) {
            // `lead` distinct cursors, then cycle cursors cyc-0 through cyc-(cycle-1) repeating.
            // For example, lead 2 and cycle 3 give lead-0, lead-1, cyc-0, cyc-1, cyc-2, cyc-0, ...
            return i < lead ? "lead-" + std::to_string(i) : "cyc-" + std::to_string((i - lead) % cycle);
          };
          // Index of the first cursor that is a repeat. With lead 2 and cycle 3 that is index 5,
          // the second cyc-0.
          const int firstRepeat = lead + cycle;
          // A bound past which the memory is taken to have missed the cycle. It allows the exact
          // digests plus about four times the pages to the first repeat: for exact 64, lead 6 and
          // cycle 20 that is 64 + 104 + 4 = 172.
          const int limit = static_cast<int>(exact) + 4 * firstRepeat + 4;
          int i = 0;
          while (i < limit && !memory.Seen(cursor(i))) {
            memory.Remember(cursor(i));
            ++i;
          }
          ASSERT_LT(i, limit) << "the cycle never ended";
          // Stopping before firstRepeat would mean a cursor never followed was reported as seen.
          EXPECT_GE(i, firstRepeat);  // nothing new is taken for a repeat
          // Detection must be immediate when every cursor up to the repeat fits in the exact
          // digests, or when the whole cycle fits in the recent ones. Otherwise it may come later,
          // as long as it comes before the limit.
          if (static_cast<size_t>(firstRepeat) <= exact || static_cast<size_t>(cycle) <= recent) {
            EXPECT_EQ(i, firstRepeat);
          }
          EXPECT_LE(memory.size(), exact);
          EXPECT_LE(memory.recentSize(), recent);
        }
      }
    }
  }
}

TEST(SyncCursorMemoryTest, LongAndSimilarCursorsAreToldApart) {
  syncCursorMemory memory;
  // A 1 MiB cursor stands beside near-matches: one byte longer, the same length with other bytes,
  // and "c2" against "c2 ". Both remembered cursors fit under the default exact bound, so size()
  // is 2.
  const std::string longCursor(1 << 20, 'x');
  memory.Remember(longCursor);
  EXPECT_TRUE(memory.Seen(longCursor));
  EXPECT_FALSE(memory.Seen(longCursor + "y"));
  EXPECT_FALSE(memory.Seen(std::string(1 << 20, 'y')));
  EXPECT_FALSE(memory.Seen("c2"));
  memory.Remember("c2");
  EXPECT_TRUE(memory.Seen("c2"));
  EXPECT_FALSE(memory.Seen("c2 "));
  EXPECT_EQ(memory.size(), 2u);
}

// The s2s client of a service on loopback, as the sync command asks it.
clientSyncGetter LoopbackGetter(const kelvrin::testing::FakeService& svc) {
  // The client gets an s2s token and a base URL, read from the environment, that points at the
  // fake service. Bound to the s2s tier, this is the client the sync command builds.
  auto cfg = std::make_shared<config::Config>();
  cfg->KelvrinS2SToken = "s2s-token-0123456789";
  base::Environment env;
  env.Set("KELVRIN_S2S_BASE_URL", svc.base_url());
  client::Client c = client::New(cfg, env, std::chrono::seconds(30), 0);
  c.NoCache = true;
  return clientSyncGetter(c.WithTier("s2s"));
}

// Syncs publisher-offers from `svc` into a fresh store, remembering
// `remembered` cursors one by one, and checks that the run asked for
// `pages` pages, each once, and ended as stuck with `total` records in its
// result, its complete event and its checkpoint, whose cursor is cleared.
// The records the store holds then.
int64_t ExpectStuckAfterPages(const kelvrin::testing::FakeService& svc, size_t remembered, int pages,
                              int64_t total) {
  clientSyncGetter getter = LoopbackGetter(svc);
  TestStore fresh;
  command::StringWriter out, err;
  syncResult res = syncResource(cliutil::Context::Background(), getter, *fresh, "publisher-offers",
                                {.out = &out, .hooks = {.errOut = &err}, .rememberedCursors = remembered});
  EXPECT_FALSE(res.Err) << res.Err.message() << err.str();
  // Every recorded GET of the offers path. The first has an empty page parameter. A failed insert
  // into `seen` means the same page was requested twice.
  const auto asked = svc.Requests("GET", "/v2/publishers/offers");
  EXPECT_EQ(asked.size(), static_cast<size_t>(pages));
  std::set<std::string> seen;
  for (const auto& q : asked) EXPECT_TRUE(seen.insert(q.Param("page")).second) << "asked again: " << q.Param("page");
  EXPECT_EQ(res.Count, total);
  EXPECT_THAT(out.str(), HasSubstr("\"reason\":\"stuck_pagination\""));
  EXPECT_THAT(out.str(), HasSubstr("{\"event\":\"sync_complete\",\"resource\":\"publisher-offers\",\"total\":" +
                                   std::to_string(total) + ","));
  auto state = fresh->GetSyncState("publisher-offers");
  EXPECT_TRUE(state.ok());
  if (state.ok()) {
    EXPECT_EQ(state->cursor, "");
    EXPECT_EQ(state->total_count, total);
  }
  // The row count is returned for callers that can check it. -1 marks a failed count, which also
  // fails the EXPECT above.
  auto rows = fresh->Count("publisher-offers");
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? *rows : -1;
}

// A service on loopback, asked through the API client, that hands out new
// pages for a lead as long as, or longer than, what the run remembers of
// its cursors, then a page that names itself as the next one: the run ends
// at that page, asks for every page once, and counts each page once in its
// total and its checkpoint.
TEST_F(SyncLoopTest, APageNamingItselfEndsTheRunAfterAnyLead) {
  // Eight digests are kept exactly, so leads 3 and 8 fit and leads 9, 20 and 40 go past them. The
  // self-naming page is still a repeat of the cursor followed last.
  constexpr size_t kRemembered = 8;
  // Every page carries the same 100 ids, so the store holds 100 rows whatever the lead. The test
  // checks the run's total, not the row count.
  const std::string items = ObjectArray(100, "o");
  for (int lead : {3, 8, 9, 20, 40}) {
    SCOPED_TRACE(::testing::Message() << "lead " << lead << ", " << kRemembered << " remembered");
    kelvrin::testing::FakeService svc;
    svc.Handle("GET", "/v2/publishers/offers", [&items, lead](const kelvrin::testing::RecordedRequest& r) {
      const std::string page = r.Param("page");
      // "" is page 0 and "cN" is page N. Pages below `lead` name the next page, and page `lead`
      // names itself. With lead 3 the pages asked are "", c1, c2 and c3, which is 4 pages and a
      // total of 400.
      const int n = page.empty() ? 0 : std::stoi(page.substr(1));
      return kelvrin::testing::FakeResponse::Json(
          200, "{\"data\":" + items + ",\"has_more\":true,\"next_cursor\":\"c" +
                   std::to_string(n < lead ? n + 1 : n) + "\"}");
    });
    ExpectStuckAfterPages(svc, kRemembered, lead + 1, 100 * static_cast<int64_t>(lead + 1));
  }
}

// The same service with a cycle over 2 to 50 pages that begins after more
// cursors than the run remembers one by one: the run ends at the cycle's
// first repeat, asks for every page once, and its total and checkpoint are
// the records it stored (every page holds its own 100).
TEST_F(SyncLoopTest, AShortCycleEndsAtOnceWhereverItBegins) {
  constexpr size_t kRemembered = 4;
  for (int lead : {5, 12}) {
    for (int cycle : {2, 3, 50}) {
      SCOPED_TRACE(::testing::Message() << "lead " << lead << ", cycle " << cycle << ", "
                                        << kRemembered << " remembered");
      // Page cN names cN+1, and the cycle's last page the cycle's first.
      kelvrin::testing::FakeService svc;
      svc.Handle("GET", "/v2/publishers/offers", [lead, cycle](const kelvrin::testing::RecordedRequest& r) {
        const std::string page = r.Param("page");
        const int n = page.empty() ? 0 : std::stoi(page.substr(1));
        // Pages up to lead + cycle name the next one, and the last names the cycle's first page,
        // lead + 1. With lead 5 and cycle 2 the pages asked are "", c1 to c7, then c7 names c6.
        // That makes 8 pages, where c6 lies past the 4 exact digests and is caught by the recent
        // ones.
        const int next = n < lead + cycle ? n + 1 : lead + 1;
        return kelvrin::testing::FakeResponse::Json(
            200, "{\"data\":" + ObjectArray(100, "p" + std::to_string(n) + "-") +
                     ",\"has_more\":true,\"next_cursor\":\"c" + std::to_string(next) + "\"}");
      });
      const int pages = lead + cycle + 1;
      const int64_t stored = 100 * static_cast<int64_t>(pages);
      // Each page's items carry its own number, so the rows in the store equal the records the run
      // reports.
      EXPECT_EQ(ExpectStuckAfterPages(svc, kRemembered, pages, stored), stored);
    }
  }
}

// A --param page replaces the cursor on every call, so both calls send page=7. The second answer
// names c2 again, so the run ends as stuck after two calls rather than looping.
TEST_F(SyncLoopTest, UserPageParamReplacesTheCursorAndEndsStuck) {
  syncUserParams params;
  params.flatGlobal["page"] = "7";
  ScriptedGetter g([](auto&, auto&, int) -> Result<std::string> { return Page(100, "a", "c2"); });
  LoopRun r = Sync(g, "publisher-offers", {.params = &params});
  auto calls = g.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params.at("page"), "7");
  EXPECT_EQ(calls[1].params.at("page"), "7");
  EXPECT_THAT(r.events, HasSubstr("stuck_pagination"));
}

// --param applies first, --global-param then overrides b and c, and reports' own --resource-param
// overrides c last. The parameters given for apps are not sent with reports.
TEST_F(SyncLoopTest, ParametersApplyInOrderFlatGlobalThenPerResource) {
  syncUserParams params;
  params.flatGlobal = {{"a", "flat"}, {"b", "flat"}, {"c", "flat"}};
  params.trueGlobal = {{"b", "global"}, {"c", "global"}};
  params.perResource["reports"] = {{"c", "mine"}};
  params.perResource["apps"] = {{"d", "other"}};
  ScriptedGetter g([](auto&, auto&, int) -> Result<std::string> { return std::string("[]"); });
  Sync(g, "reports", {.params = &params});
  EXPECT_EQ(g.calls()[0].params,
            (client::Params{{"a", "flat"}, {"b", "global"}, {"c", "mine"}}));
}

// reports takes a single request with no per_page or page, and ignores the next cursor. Its 150
// items raise no full-page warning.
TEST_F(SyncLoopTest, UnpaginatedResourceTakesOneRequest) {
  ScriptedGetter g([](auto&, auto&, int) -> Result<std::string> {
    return Page(150, "r", "next");
  });
  LoopRun r = Sync(g, "reports");
  EXPECT_EQ(g.calls().size(), 1u);
  EXPECT_EQ(g.calls()[0].params, client::Params{});
  EXPECT_EQ(r.result.Count, 150);
  EXPECT_THAT(r.events, Not(HasSubstr("sync_warning")));
}

// A single object with an id is stored as one record. Without an id, the run fails with a
// sync_error event and emits no sync_complete.
TEST_F(SyncLoopTest, SingleObjectAnswers) {
  {
    ScriptedGetter g([](auto&, auto&, int) -> Result<std::string> {
      return std::string(R"({"id":"app1","name":"Leaderboard"})");
    });
    LoopRun r = Sync(g, "apps");
    EXPECT_FALSE(r.result.Err);
    EXPECT_EQ(r.result.Count, 1);
    EXPECT_EQ(*st_->Count("apps"), 1);
  }
  {
    TestStore fresh;
    ScriptedGetter g([](auto&, auto&, int) -> Result<std::string> {
      return std::string(R"({"title":"no id here"})");
    });
    command::StringWriter out;
    syncLoopHooks hooks;
    hooks.textMode = false;
    syncResult res = syncResource(cliutil::Context::Background(), g, *fresh, "apps",
                                  {.out = &out, .hooks = hooks});
    ASSERT_TRUE(res.Err);
    EXPECT_EQ(res.Err.message(), "missing id for apps");
    EXPECT_THAT(out.str(), HasSubstr("{\"event\":\"sync_error\",\"resource\":\"apps\",\"error\":"
                                     "\"missing id for apps\"}\n"));
    EXPECT_THAT(out.str(), Not(HasSubstr("sync_complete")));
  }
}

// An empty data array and a non-JSON 200 body both finish with a total of 0 and record
// last_synced_at. The HTML body also reports non_json_200_body.
TEST_F(SyncLoopTest, EmptyAndNonJSONPages) {
  struct Case {
    const char* body;
    const char* event;
  } cases[] = {
      {R"({"data":[]})", nullptr},
      {"<html><body>maintenance</body></html>", "non_json_200_body"},
  };
  for (const auto& c : cases) {
    TestStore fresh;
    ScriptedGetter g([&](auto&, auto&, int) -> Result<std::string> { return std::string(c.body); });
    command::StringWriter out;
    syncLoopHooks hooks;
    hooks.textMode = false;
    hooks.now = [] { return std::chrono::steady_clock::time_point{}; };
    syncResult res = syncResource(cliutil::Context::Background(), g, *fresh, "reports",
                                  {.out = &out, .hooks = hooks});
    EXPECT_FALSE(res.Err) << c.body;
    EXPECT_EQ(res.Count, 0);
    EXPECT_THAT(out.str(), HasSubstr("{\"event\":\"sync_complete\",\"resource\":\"reports\","
                                     "\"total\":0,\"duration_ms\":0}\n"));
    if (c.event != nullptr) {
      EXPECT_THAT(out.str(), HasSubstr(c.event));
    }
    auto state = fresh->GetSyncState("reports");
    ASSERT_TRUE(state.ok());
    EXPECT_TRUE(state->last_synced_at.has_value()) << c.body;
  }
}

// Of five items, two lack an id. They are reported in one anomaly event with count 2, and both the
// progress event and the result count only the 3 stored.
TEST_F(SyncLoopTest, ItemsWithoutIdsAreReportedOnce) {
  ScriptedGetter g([](auto&, auto&, int) -> Result<std::string> {
    return std::string(R"([{"id":"1"},{"x":1},{"id":"2"},{"y":2},{"id":"3"}])");
  });
  LoopRun r = Sync(g, "reports");
  EXPECT_THAT(r.events, HasSubstr("{\"event\":\"sync_anomaly\",\"resource\":\"reports\","
                                  "\"consumed\":5,\"stored\":3,\"count\":2,\"reason\":"
                                  "\"primary_key_unresolved\"}\n"));
  EXPECT_THAT(r.events, HasSubstr("\"fetched\":3}"));
  EXPECT_EQ(r.result.Count, 3);
}

// Scalars yield no ids. The run reports that all items failed extraction and that nothing was
// stored, and does not report them as unresolved primary keys.
TEST_F(SyncLoopTest, ScalarItemsStoreNothing) {
  ScriptedGetter g([](auto&, auto&, int) -> Result<std::string> { return std::string("[1,2,3]"); });
  LoopRun r = Sync(g, "reports");
  EXPECT_THAT(r.events, HasSubstr("{\"event\":\"sync_anomaly\",\"resource\":\"reports\","
                                  "\"consumed\":3,\"stored\":0,\"reason\":"
                                  "\"all_items_failed_id_extraction\"}\n"));
  EXPECT_THAT(r.events, HasSubstr("{\"event\":\"sync_anomaly\",\"resource\":\"reports\","
                                  "\"consumed\":3,\"stored\":0,\"extract_failures\":0,\"reason\":"
                                  "\"stored_count_zero_after_extraction\"}\n"));
  EXPECT_THAT(r.events, Not(HasSubstr("primary_key_unresolved")));
}

TEST_F(SyncLoopTest, AccessDenialsAndFailures) {
  struct Case {
    int status;
    std::string body;
    bool warn;
    std::string want;  // event line without its line feed
  } cases[] = {
      {403, "Forbidden", true,
       R"({"event":"sync_warning","resource":"reports","status":403,"reason":"forbidden","message":"Forbidden"})"},
      {400, "Bad Request", false,
       R"({"event":"sync_error","resource":"reports","status":400,"method":"GET","path":"/p","body":"Bad Request","error":"GET /p returned HTTP 400: Bad Request"})"},
      {400, "Insufficient scope <x>", true,
       R"({"event":"sync_warning","resource":"reports","status":400,"reason":"insufficient_access","message":"Insufficient scope \u003cx\u003e"})"},
      {400, "the parameter is required", true,
       R"({"event":"sync_warning","resource":"reports","status":400,"reason":"argument_missing","message":"the parameter is required"})"},
      {500, "Internal Server Error", false,
       R"({"event":"sync_error","resource":"reports","status":500,"method":"GET","path":"/p","body":"Internal Server Error","error":"GET /p returned HTTP 500: Internal Server Error"})"},
  };
  for (const auto& c : cases) {
    TestStore fresh;
    ScriptedGetter g([&](auto&, auto&, int) -> Result<std::string> {
      return HTTPError(c.status, c.body);
    });
    command::StringWriter out;
    syncLoopHooks hooks;
    hooks.textMode = false;
    syncResult res = syncResource(cliutil::Context::Background(), g, *fresh, "reports",
                                  {.out = &out, .hooks = hooks});
    EXPECT_EQ(bool(res.Warn), c.warn) << c.body;
    EXPECT_EQ(bool(res.Err), !c.warn) << c.body;
    EXPECT_THAT(out.str(), HasSubstr(c.want + "\n"));
    if (c.warn) {
      EXPECT_THAT(res.Warn.message(), HasSubstr("skipped reports: "));
    } else {
      EXPECT_THAT(res.Err.message(), HasSubstr("fetching reports: GET /p returned HTTP"));
    }
    // No checkpoint was saved by a failed call.
    auto state = fresh->GetSyncState("reports");
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->last_synced_at.has_value());
  }
  EXPECT_EQ(isSyncAccessWarning(HTTPError(403, "Forbidden"))->Reason, "forbidden");
}

// The first page is stored and its checkpoint points at c2 before the 502 on the c2 page. The
// failure keeps that checkpoint, so a later run can resume at c2.
TEST_F(SyncLoopTest, FailureMidPaginationKeepsTheLastCheckpoint) {
  ScriptedGetter g([](auto&, const client::Params& p, int) -> Result<std::string> {
    if (p.count("page")) return HTTPError(502, "Bad Gateway");
    return Page(100, "a", "c2");
  });
  LoopRun r = Sync(g, "publisher-offers");
  ASSERT_TRUE(r.result.Err);
  EXPECT_EQ(r.result.Count, 100);
  EXPECT_EQ(State("publisher-offers").cursor, "c2");
}

// A dry-run answer ends the run after sync_start and sync_dryrun. Nothing is counted and no sync
// time is recorded.
TEST_F(SyncLoopTest, DryRunAnswerEndsWithoutCheckpoint) {
  ScriptedGetter g([](auto&, auto&, int) -> Result<std::string> { return std::string("[]"); });
  g.dry_run = true;
  LoopRun r = Sync(g, "apps");
  EXPECT_FALSE(r.result.Err);
  EXPECT_EQ(r.result.Count, 0);
  EXPECT_EQ(r.events,
            "{\"event\":\"sync_start\",\"resource\":\"apps\"}\n"
            "{\"event\":\"sync_dryrun\",\"resource\":\"apps\"}\n");
  EXPECT_FALSE(State("apps").last_synced_at.has_value());
}

// The start event is written before the path lookup fails, so it comes out with the quote escaped.
// The getter is never called.
TEST_F(SyncLoopTest, UnknownResourceFailsAtOnce) {
  ScriptedGetter g([](auto&, auto&, int) -> Result<std::string> { return std::string("[]"); });
  LoopRun r = Sync(g, "offers\"x");
  ASSERT_TRUE(r.result.Err);
  EXPECT_EQ(r.result.Err.message(), "unknown sync resource \"offers\\\"x\"");
  EXPECT_EQ(r.events, "{\"event\":\"sync_start\",\"resource\":\"offers\\\"x\"}\n");
  EXPECT_TRUE(g.calls().empty());
}

// The given time is reported as not usable by reports and is not sent as a parameter.
TEST_F(SyncLoopTest, GivenSinceIsReportedButNotSent) {
  ScriptedGetter g([](auto&, auto&, int) -> Result<std::string> { return std::string("[]"); });
  LoopRun r = Sync(g, "reports", {.since = "2024-01-01T00:00:00Z"});
  EXPECT_THAT(r.events, HasSubstr("\"reason\":\"resource_not_incremental\""));
  EXPECT_EQ(g.calls()[0].params, client::Params{});
}

// The ScriptedGetter's second argument is the rate the run reports, shown as 2.5 req/s. The
// progress text begins with a carriage return and has no line feed, so it can be redrawn in place.
// The full page without a cursor warns on its own line.
TEST_F(SyncLoopTest, TextModeWritesTextLinesOnly) {
  ScriptedGetter g(
      [](auto&, auto&, int) -> Result<std::string> { return Page(100, "a", ""); }, 2.5);
  LoopRun r = Sync(g, "publisher-offers",
                   {.since = "2024-01-01T00:00:00Z", .hooks = {.textMode = true}});
  EXPECT_EQ(r.events, "");
  EXPECT_EQ(r.text,
            "  publisher-offers: incremental sync ignored (endpoint declares no temporal filter; "
            "falling back to full pagination)\n"
            "\nwarning: publisher-offers returned a full page without a next cursor; data may be "
            "truncated.\n"
            "\r  publisher-offers: 100 synced [2.5 req/s]");
}

// A rate of 1.25 is written with one decimal as 1.2.
TEST_F(SyncLoopTest, RateAppearsInProgressEvents) {
  ScriptedGetter g([](auto&, auto&, int) -> Result<std::string> { return ObjectArray(2); }, 1.25);
  LoopRun r = Sync(g, "reports");
  EXPECT_THAT(r.events, HasSubstr("\"fetched\":2,\"rate_rps\":1.2}"));
}

// With no writer, the event lines are discarded, yet all 240 records still reach the store.
TEST_F(SyncLoopTest, AbsentWriterStillStores) {
  ScriptedGetter g(ThreePages);
  syncResult res = syncResource(cliutil::Context::Background(), g, *st_, "publisher-offers",
                                {.hooks = TextOff()});
  EXPECT_EQ(res.Count, 240);
  EXPECT_EQ(*st_->Count("publisher-offers"), 240);
}

// "forbiddenness" is expected not to count as a denial although it contains "forbidden".
// Missing-argument texts count only as that, not as denials.
TEST(SyncPatterns, DenialAndMissingArgumentTables) {
  struct Case {
    const char* text;
    bool denial;
    bool missing;
  } cases[] = {
      {"Forbidden", true, false},
      {"User is NOT_AUTHORIZED", true, false},
      {"permission-denied", true, false},
      {"requires enterprise tier", true, false},
      {"invalid scope", true, false},
      {"forbiddenness", false, false},
      {"Bad Request", false, false},
      {"argument is missing", false, true},
      {"missing the required parameter", false, true},
      {"required id is not provided", false, true},
      {"no filter was provided", false, true},
      {"filter required", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeAccessDenial(c.text), c.denial) << c.text;
    EXPECT_EQ(looksLikeArgumentMissing(c.text), c.missing) << c.text;
  }
  // Neither an error without an HTTP status nor a 401 counts as an access warning.
  EXPECT_FALSE(isSyncAccessWarning(Error("plain")).has_value());
  EXPECT_FALSE(isSyncAccessWarning(HTTPError(401, "Unauthorized")).has_value());
}

// Each resource name maps to its API path, and a name not in the table fails with the quoted name
// in the message.
TEST(SyncPaths, Table) {
  EXPECT_EQ(*syncResourcePath("apps"), "/v1/client/leaderboard");
  EXPECT_EQ(*syncResourcePath("publisher-offers"), "/v2/publishers/offers");
  EXPECT_EQ(*syncResourcePath("reports"), "/v2/publishers/revenue");
  EXPECT_EQ(*syncResourcePath("reports-report"), "/v2/publishers/offers/report");
  EXPECT_EQ(syncResourcePath("offers").error().message(), "unknown sync resource \"offers\"");
}

}  // namespace
}  // namespace kelvrin::localdata
