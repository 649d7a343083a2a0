// App discovery: identifiers, page bodies, next links, display names and the
// bounded page walk, against an in-process page getter.
#include "internal/management/management_discovery.h"

#include <gtest/gtest.h>

#include <map>

namespace kelvrin::management {

namespace {

// meta() stamps these as the request's origin and path, so next links are judged against this
// endpoint. The fake getter's keys also begin with kPath.
constexpr char kOrigin[] = "https://api.test";
constexpr char kPath[] = "/api/public/v1/workspaces/ws-1/apps";

// Concatenates the parts in order with no escaping. JSON bodies and link headers are built from
// literal pieces this way.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// The cases expect IDs of 1 to 80 characters: 80 'a' pass and 81 fail. An ID made only of hyphens
// and underscores is refused. So are spaces, dots, slashes and non-ASCII bytes. The kvrwk_ prefix
// is refused in any letter case, while kvrwk- with a hyphen passes, so only the underscore form is
// caught.
TEST(ManagementDiscovery, PickerIDs) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"ws-1", true},
      {"550e8400-e29b-41d4-a716-446655440000", true},
      {"-leading-hyphen", true},
      {"a", true},
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {"", false},
      {"-_-", false},
      {"___", false},
      {"has space", false},
      {"dot.ted", false},
      {"slash/ed", false},
      {"kvrwk_abc", false},
      {"KVRWK_abc", false},
      {"kVrWk_1", false},
      {"kvrwk-abc", true},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  // Streaming c.id names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(validManagementPickerID(c.id), c.ok) << c.id;
}

// A body may be a top-level array, or an object whose data holds the list. data may nest three
// levels, and a fourth gives the nesting error. Nested arrays are flattened in order, so [[a],[b]]
// yields a, b. A data member inside an app element is ignored. Empty lists give no IDs and no
// error.
TEST(ManagementDiscovery, PageIDs) {
  struct Case {
    std::string body;
    std::vector<std::string> ids;
    std::string error;
  };
  // The error texts separate the failure kinds. An object where a list is expected gives "invalid
  // app identifier", as does a non-string uuid, an id key or a refused ID. A null element or text
  // under data gives "invalid app list shape". Unparsable text gives "invalid app list".
  const Case cases[] = {
      {R"([{"uuid":"a"},{"uuid":"b","name":"x"}])", {"a", "b"}, ""},
      {R"({"data":[{"uuid":"a"}],"total":1})", {"a"}, ""},
      {R"({"data":{"data":[{"uuid":"a"}]}})", {"a"}, ""},
      {R"({"data":{"data":{"data":[{"uuid":"a"}]}}})", {"a"}, ""},
      {R"({"data":{"data":{"data":{"data":[{"uuid":"a"}]}}}})", {}, "invalid app list nesting"},
      {R"([[{"uuid":"a"}],[{"uuid":"b"}]])", {"a", "b"}, ""},
      {R"([{"uuid":"a","data":{"x":1}}])", {"a"}, ""},
      {"[]", {}, ""},
      {R"({"data":[]})", {}, ""},
      {R"({"uuid":"a"})", {}, "invalid app identifier"},
      {R"({"data":{"uuid":"a"}})", {}, "invalid app identifier"},
      {R"([{"uuid":5}])", {}, "invalid app identifier"},
      {R"([{"id":"a"}])", {}, "invalid app identifier"},
      {R"([{"uuid":"kvrwk_key"}])", {}, "invalid app identifier"},
      {R"([{"uuid":"a b"}])", {}, "invalid app identifier"},
      {R"([{"uuid":"a"},null])", {}, "invalid app list shape"},
      {"null", {}, "invalid app list shape"},
      {R"({"data":"x"})", {}, "invalid app list shape"},
      {"not json", {}, "invalid app list"},
  };
  // r.error() is read only on the failure path, since gtest evaluates a streamed message only when
  // its assertion fails.
  for (const Case& c : cases) {
    auto r = managementPageIDs(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(*r, c.ids) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
  // i runs from 0 to 10000 inclusive, giving 10001 entries a0..a10000. That is one past the
  // 10000-app bound, so the whole page is refused rather than truncated.
  std::string many = "[";
  for (int i = 0; i <= 10000; i++) {
    if (i > 0) many += ',';
    many += join({R"({"uuid":"a)", std::to_string(i), R"("})"});
  }
  many += "]";
  auto r = managementPageIDs(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "app list exceeds bound");
}

// Builds pagination metadata as a client answer carries it: the raw link header, the raw total
// text (empty when the service gave none), and the fixed origin and path of the request.
client::PaginationMetadata meta(std::string link, std::string total = "") {
  client::PaginationMetadata m;
  m.Link = std::move(link);
  m.TotalCount = std::move(total);
  m.Origin = kOrigin;
  m.Path = kPath;
  return m;
}

// Each case is checked as page 1 with per_page 100. A valid result is true only for a single next
// link naming page 2 of the same endpoint. An empty or blank header means there is no next page,
// without error.
TEST(ManagementDiscovery, NextLinks) {
  struct Case {
    std::string link;
    bool next;
    std::string error;
  };
  // self is the full URL of the requested list. Absolute links are built from it, and the variants
  // test the origin and path comparison.
  const std::string self = join({kOrigin, kPath});
  // Relative forms resolve against origin and path: query-only, path-only, and relative
  // apps?page=2 all pass. rel is matched case-insensitively and may hold several tokens, be
  // unquoted or end with a semicolon. The host compares case-insensitively. A scheme, port,
  // userinfo, fragment, other workspace or trailing slash differs from the endpoint. Two next
  // links are refused even when identical.
  const Case cases[] = {
      {"", false, ""},
      {"   ", false, ""},
      {join({"<", self, "?page=2&per_page=100>; rel=\"next\""}), true, ""},
      {join({"<", self, "?per_page=100&page=2>; rel=next"}), true, ""},
      {join({"<", self, "?page=2>; rel=\"next\""}), true, ""},
      {"<?page=2&per_page=100>; rel=\"next\"", true, ""},
      {join({"<", kPath, "?page=2>; REL=\"Next\""}), true, ""},
      {"<apps?page=2>; rel=\"next\"", true, ""},
      {join({"<", self, "?page=1>; rel=\"prev first\", <", self, "?page=9>; rel=\"last\""}), false, ""},
      {join({"<", self, "?page=2>; rel=\"next last\""}), true, ""},
      {join({"<", self, "?page=2>; rel=\"next\";"}), true, ""},
      {join({"<https://API.test", kPath, "?page=2>; rel=\"next\""}), true, ""},
      {join({"<", self, "?page=2>; rel=\"next\", <", self, "?page=2>; rel=\"next\""}), false, "duplicate next link"},
      {join({self, "?page=2; rel=\"next\""}), false, "invalid pagination link"},
      {"<>; rel=\"next\"", false, "invalid pagination link"},
      {join({"<", self, "?page=2"}), false, "invalid pagination link"},
      {join({"<", self, "?page=2>"}), false, "invalid pagination attributes"},
      {join({"<", self, "?page=2>; rel=\"\""}), false, "invalid pagination attributes"},
      {join({"<", self, "?page=2>; title=x"}), false, "invalid pagination attributes"},
      {join({"<", self, "?page=2>; rel=\"next\"; rel=\"prev\""}), false, "invalid pagination attributes"},
      {join({"<", self, "?page=2>; rel=\"unterminated"}), false, "invalid pagination attributes"},
      {join({"<", self, "?page=2>; rel=\"nextpage\""}), false, "unknown pagination relation"},
      {join({"<", self, "?page=2>; rel=\"self\""}), false, "unknown pagination relation"},
      {join({"<https://other.test", kPath, "?page=2>; rel=\"next\""}), false, "next link differs from requested endpoint"},
      {join({"<http://api.test", kPath, "?page=2>; rel=\"next\""}), false, "next link differs from requested endpoint"},
      {join({"<https://api.test:8443", kPath, "?page=2>; rel=\"next\""}), false, "next link differs from requested endpoint"},
      {join({"<https://user@api.test", kPath, "?page=2>; rel=\"next\""}), false, "next link differs from requested endpoint"},
      {join({"<", self, "?page=2#frag>; rel=\"next\""}), false, "next link differs from requested endpoint"},
      {join({"<", kOrigin, "/api/public/v1/workspaces/ws-2/apps?page=2>; rel=\"next\""}), false,
       "next link differs from requested endpoint"},
      {join({"<", self, "/?page=2>; rel=\"next\""}), false, "next link differs from requested endpoint"},
      {join({"<", self, "?page=3>; rel=\"next\""}), false, "next link must advance one page"},
      {join({"<", self, "?page=1>; rel=\"next\""}), false, "next link must advance one page"},
      {join({"<", self, "?per_page=100>; rel=\"next\""}), false, "next link must advance one page"},
      {join({"<", self, "?page=2&page=2>; rel=\"next\""}), false, "next link must advance one page"},
      {join({"<", self, "?page=2&sort=name>; rel=\"next\""}), false, "invalid next page query"},
      {join({"<", self, "?page=2&per_page=50>; rel=\"next\""}), false, "invalid next page query"},
      {join({"<", self, "?page=2&per_page=100&per_page=100>; rel=\"next\""}), false, "invalid next page query"},
      {join({"<", self, "?page=%zz>; rel=\"next\""}), false, "invalid next link"},
      // The query is read with its escapes decoded, as a query parser does.
      {join({"<", self, "?page=%32&per%5Fpage=100>; rel=\"next\""}), true, ""},
      {join({"<", self, "?page=2;x=1>; rel=\"next\""}), false, "next link must advance one page"},
      {join({"<", self, "?page=2&=x>; rel=\"next\""}), false, "invalid next page query"},
      {join({"<", self, "?page=2&&per_page=100>; rel=\"next\""}), true, ""},
  };
  // Page 2 must appear exactly once, and per_page, if present, must be 100. Any other member is
  // refused. ';' is no separator, so page=2;x=1 reads as page "2;x=1" and fails to advance. Empty
  // segments from && are skipped, but an empty key is refused. The escaped forms %32 and
  // per%5Fpage read as page=2 and per_page.
  for (const Case& c : cases) {
    auto r = managementNextPage(meta(c.link), 1, 100);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.link << ": " << r.error().message();
      EXPECT_EQ(*r, c.next) << c.link;
    } else {
      ASSERT_FALSE(r) << c.link;
      EXPECT_EQ(r.error().message(), c.error) << c.link;
    }
  }
  // Without an origin even a relative link cannot be resolved, so the error comes before any link
  // check.
  client::PaginationMetadata noOrigin = meta("<?page=2>; rel=\"next\"");
  noOrigin.Origin = "";
  auto r = managementNextPage(noOrigin, 1, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing request origin");
}

TEST(ManagementDiscovery, AppNames) {
  struct Case {
    std::string body;
    std::string name;
    std::string status;
    std::string error;
  };
  // details wraps config elements in an app-1 object. named builds a general.name entry from raw
  // JSON value text, so null and numbers can be tried.
  auto details = [](std::string_view config) { return join({R"({"uuid":"app-1","config":[)", config, "]}"}); };
  auto named = [](std::string_view valueJSON) {
    return join({R"({"internalIdentifier":"general.name","value":)", valueJSON, "}"});
  };
  const std::string long512(512, 'n'), long513(513, 'n');
  const Case cases[] = {
      {details(named(R"("Shop")")), "Shop", "loaded", ""},
      {details(named(R"("  Shop ")")), "  Shop ", "loaded", ""},
      {details(named(join({"\"", long512, "\""}))), long512, "loaded", ""},
      {details(named(R"("caf\u00e9")")), "caf\xc3\xa9", "loaded", ""},
      {details(""), "(unnamed app)", "not_set", ""},
      {R"({"uuid":"app-1"})", "(unnamed app)", "not_set", ""},
      {details(named(R"("   ")")), "(unnamed app)", "not_set", ""},
      {details(join({R"({"internalIdentifier":"general.link","value":"x"},)", named(R"("Shop")")})), "Shop", "loaded",
       ""},
      {details(join({named(R"("a")"), ",", named(R"("b")")})), "", "unavailable", "duplicate app name"},
      {details(named(join({"\"", long513, "\""}))), "", "unavailable", "invalid app name"},
      {details(named(R"("a\nb")")), "", "unavailable", "invalid app name"},
      {details(named(R"("a\u0085b")")), "", "unavailable", "invalid app name"},
      {details(named(R"("a\u007fb")")), "", "unavailable", "invalid app name"},
      {details(named("null")), "", "unavailable", "invalid app name"},
      {details(named("5")), "", "unavailable", "invalid app name"},
      {details(R"({"internalIdentifier":"general.name"})"), "", "unavailable", "invalid app name"},
      {R"({"uuid":"app-2","config":[]})", "", "unavailable", "app details do not match requested UUID"},
      {R"({"data":{"uuid":"app-1","config":[]}})", "", "unavailable", "app details do not match requested UUID"},
      {R"({"uuid":"app-1","config":{"a":1}})", "", "unavailable", "app details do not match requested UUID"},
      {R"({"uuid":"app-1","config":[5]})", "", "unavailable", "app details do not match requested UUID"},
      {"[]", "", "unavailable", "app details do not match requested UUID"},
  };
  // The result carries name, status and err together instead of a Result. An empty expected error
  // means err must be unset.
  for (const Case& c : cases) {
    managementAppNameResult r = managementAppName(c.body, "app-1");
    EXPECT_EQ(r.name, c.name) << c.body;
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.err ? r.err.message() : "", c.error) << c.body;
  }
}

// One scripted answer of the fake getter.
struct Page {
  std::string body;
  std::string link = {};
  std::string total = {};
  // When set, the getter answers HTTP 500 even for a scripted key.
  bool fail = false;
};

// A fake page getter over scripted answers. requested records every key in call order, so tests
// can count requests and see that a phase was skipped.
struct Walk {
  std::map<std::string, Page> pages;  // by "path?page" ("path" for details)
  std::vector<std::string> requested;

  // The lambda captures this, so the Walk must outlive every call of the returned getter. Each
  // test keeps its Walk in scope for the whole discovery call.
  ManagementPageGetter getter() {
    return [this](std::string_view path, const client::Params& query) {
      std::string key(path);
      // The key is the path, plus "?" and the page value when a page parameter is present. Details
      // requests carry none, so their key is the bare path. per_page and other parameters do not
      // change the key.
      if (auto p = query.find("page"); p != query.end()) key.append("?").append(p->second);
      requested.push_back(key);
      client::Response resp;
      auto it = pages.find(key);
      // An unscripted key is answered like a failing one. The Names test relies on this for app-3
      // and for the broken walk's page 2.
      if (it == pages.end() || it->second.fail) {
        resp.err = Error("HTTP 500");
        return resp;
      }
      resp.data = it->second.body;
      // Every answer carries meta()'s origin and path, so scripted links are checked against
      // kPath.
      resp.paging = meta(it->second.link, it->second.total);
      return resp;
    };
  }
};

// Builds a JSON array of n apps numbered from `from`. For example, appsBody(100, 3) gives app-100,
// app-101 and app-102.
std::string appsBody(int from, int n) {
  std::string out = "[";
  for (int i = 0; i < n; i++) {
    if (i > 0) out += ',';
    out += join({R"({"uuid":"app-)", std::to_string(from + i), R"("})"});
  }
  return out + "]";
}

// A relative next link with per_page 100. It passes managementNextPage when page is the current
// page plus one.
std::string nextLink(int page) { return join({"<", kPath, "?page=", std::to_string(page), "&per_page=100>; rel=\"next\""}); }

// Matches the getter's key for a list request of that page.
std::string pageKey(int page) { return join({kPath, "?", std::to_string(page)}); }

// Walks every page of kPath for workspace ws-1 without reading names.
managementDiscoveryRun allRun() {
  managementDiscoveryRun run;
  run.listPath = kPath;
  run.workspaceUUID = "ws-1";
  run.all = true;
  return run;
}

// Flattens each failure into CODE@page#uuid. The page is omitted when 0 and the uuid when empty,
// so one vector comparison checks code, order, page and app.
std::vector<std::string> codes(const managementAppDiscovery& d) {
  std::vector<std::string> out;
  for (const auto& f : d.meta.failures) {
    std::string code = f.code;
    if (f.page != 0) code.append("@").append(std::to_string(f.page));
    if (!f.uuid.empty()) code.append("#").append(f.uuid);
    out.push_back(code);
  }
  return out;
}

// Each case scripts pages by number and checks how many pages were read, the apps kept, both
// completeness flags and the failure codes. With no total and no links, the walk reads until an
// empty page: 100, then 3, then [] gives 3 pages and 103 apps. A total of 250 is reached as 100 +
// 100 + 50.
TEST(ManagementDiscovery, PageWalk) {
  struct Case {
    std::string name;
    std::map<int, Page> pages;
    int wantPages;
    size_t wantApps;
    bool complete;
    std::vector<std::string> failures;
    bool all = true;
  };
  // The cases show which apps are kept on failure. A page whose total is invalid keeps none of its
  // apps (0). TOTAL_CHANGED and the duplicate case keep only page 1's 100; on page 2, appsBody(99,
  // 2) repeats app-99. A failed fetch counts only the one page read. An invalid link drops page
  // 1's apps. Without --all, one page is read, marked incomplete, with no failure.
  const Case cases[] = {
      {"no total, no links: until the empty page", {{1, {appsBody(0, 100)}}, {2, {appsBody(100, 3)}}, {3, {"[]"}}},
       3, 103, true, {}},
      {"total 250 over three pages",
       {{1, {appsBody(0, 100), nextLink(2), "250"}},
        {2, {appsBody(100, 100), nextLink(3), "250"}},
        {3, {appsBody(200, 50), "", "250"}}},
       3, 250, true, {}},
      {"total with spaces", {{1, {appsBody(0, 42), "", " 42 "}}}, 1, 42, true, {}},
      {"total with leading zeros", {{1, {appsBody(0, 42), "", "0000000000000000000042"}}}, 1, 42, true, {}},
      {"link without next ends the walk", {{1, {appsBody(0, 2), join({"<", kPath, "?page=1>; rel=\"first\""})}}}, 1, 2,
       true, {}},
      {"total 0 and an empty page", {{1, {"[]", "", "0"}}}, 1, 0, true, {}},
      {"total 0 with a next link", {{1, {"[]", nextLink(2), "0"}}}, 1, 0, false, {"INCONSISTENT_TOTAL@1"}},
      {"more than the total", {{1, {appsBody(0, 5), "", "3"}}}, 1, 5, false, {"INCONSISTENT_TOTAL@1"}},
      {"total too large", {{1, {appsBody(0, 1), "", "10001"}}}, 1, 0, false, {"INVALID_OR_EXCESSIVE_TOTAL@1"}},
      {"negative total", {{1, {appsBody(0, 1), "", "-1"}}}, 1, 0, false, {"INVALID_OR_EXCESSIVE_TOTAL@1"}},
      {"total with letters", {{1, {appsBody(0, 1), "", "12a"}}}, 1, 0, false, {"INVALID_OR_EXCESSIVE_TOTAL@1"}},
      {"two total headers", {{1, {appsBody(0, 1), "", "1, 1"}}}, 1, 0, false, {"INVALID_OR_EXCESSIVE_TOTAL@1"}},
      {"total changes", {{1, {appsBody(0, 100), nextLink(2), "250"}}, {2, {appsBody(100, 100), nextLink(3), "251"}}},
       2, 100, false, {"TOTAL_CHANGED@2"}},
      {"short of the total without next", {{1, {appsBody(0, 100), nextLink(2), "250"}}, {2, {appsBody(100, 10), "<x>; rel=\"prev\"", "250"}}},
       2, 110, false, {"INCOMPLETE_PAGINATION@2"}},
      {"short of the total on an empty page", {{1, {appsBody(0, 100), nextLink(2), "250"}}, {2, {"[]", nextLink(3), "250"}}},
       2, 100, false, {"INCOMPLETE_PAGINATION@2"}},
      {"empty page with next, no total", {{1, {"[]", nextLink(2)}}}, 1, 0, false, {"EMPTY_PAGE_WITH_NEXT@1"}},
      {"duplicate on page 2", {{1, {appsBody(0, 100), nextLink(2)}}, {2, {appsBody(99, 2), nextLink(3)}}}, 2, 100,
       false, {"DUPLICATE_APP_DURING_PAGINATION@2"}},
      {"page fetch fails", {{1, {appsBody(0, 100), nextLink(2)}}, {2, {"", "", "", true}}}, 1, 100, false,
       {"PAGE_FETCH_FAILED@2"}},
      {"single app object", {{1, {R"({"uuid":"a"})"}}}, 1, 0, false, {"INVALID_PAGE@1"}},
      {"numeric uuid", {{1, {R"([{"uuid":1}])"}}}, 1, 0, false, {"INVALID_PAGE@1"}},
      {"next link to another host", {{1, {appsBody(0, 1), "<https://evil.test/x?page=2>; rel=\"next\""}}}, 1, 0, false,
       {"INVALID_PAGINATION@1"}},
      {"next link skipping a page", {{1, {appsBody(0, 1), nextLink(3)}}}, 1, 0, false, {"INVALID_PAGINATION@1"}},
      {"one page without --all", {{1, {appsBody(0, 100), nextLink(2)}}}, 1, 100, false, {}, false},
  };
  // A fresh Walk per case keeps pages and requests from leaking between cases.
  for (const Case& c : cases) {
    Walk w;
    for (const auto& [n, p] : c.pages) w.pages[pageKey(n)] = p;
    managementDiscoveryRun run = allRun();
    run.all = c.all;
    auto [d, err] = discoverManagementApps(cliutil::Context::Background(), w.getter(), run);
    EXPECT_EQ(d.meta.pages, c.wantPages) << c.name;
    EXPECT_EQ(d.data.size(), c.wantApps) << c.name;
    EXPECT_EQ(d.meta.returned_count, c.wantApps) << c.name;
    EXPECT_EQ(d.meta.complete, c.complete) << c.name;
    EXPECT_EQ(d.meta.enumeration_complete, c.complete) << c.name;
    EXPECT_EQ(codes(d), c.failures) << c.name;
    // In these cases err is set exactly when failures are recorded. The single-page case without
    // --all is incomplete yet has neither.
    EXPECT_EQ(static_cast<bool>(err), !c.failures.empty()) << c.name;
    if (err) {
      EXPECT_EQ(err.message(),
                "app discovery incomplete; see sanitized meta.failures; do not treat partial results as all apps");
    }
    // allRun leaves names off, so every app reports not_requested.
    if (!d.data.empty()) {
      EXPECT_EQ(d.data[0].name_status, "not_requested") << c.name;
    }
  }
}

// Every scripted page links to the next, so only the page bound stops the walk. Page 101 is never
// requested, and the failure is tagged with page 100.
TEST(ManagementDiscovery, PageAndAppBounds) {
  // Every page has a next link: the walk stops after 100 pages.
  Walk w;
  for (int p = 1; p <= 101; p++) w.pages[pageKey(p)] = {appsBody(p * 1000, 1), nextLink(p + 1)};
  auto [d, err] = discoverManagementApps(cliutil::Context::Background(), w.getter(), allRun());
  EXPECT_EQ(d.meta.pages, 100);
  EXPECT_EQ(w.requested.size(), 100u);
  EXPECT_EQ(codes(d), std::vector<std::string>{"PAGE_LIMIT_REACHED@100"});
  EXPECT_TRUE(err);

  // 10,000 apps are held; a new one after that is refused.
  Walk big;
  // 100 pages of 100 apps hold exactly 10000, and page 101 is never read. So the page limit is
  // reported and the app limit never is.
  for (int p = 1; p <= 101; p++) big.pages[pageKey(p)] = {appsBody((p - 1) * 100, 100), nextLink(p + 1)};
  auto [d2, err2] = discoverManagementApps(cliutil::Context::Background(), big.getter(), allRun());
  EXPECT_EQ(d2.data.size(), 10000u);
  EXPECT_EQ(codes(d2), std::vector<std::string>{"PAGE_LIMIT_REACHED@100"});

  // Page 1 alone holds 10000 apps, and page 2 brings app-10000 as the 10001st. The walk refuses it
  // with APP_LIMIT_REACHED at page 2 and keeps the count at 10000.
  Walk over;
  over.pages[pageKey(1)] = {appsBody(0, 10000), nextLink(2)};
  over.pages[pageKey(2)] = {appsBody(10000, 1), nextLink(3)};
  auto [d3, err3] = discoverManagementApps(cliutil::Context::Background(), over.getter(), allRun());
  EXPECT_EQ(d3.data.size(), 10000u);
  EXPECT_EQ(codes(d3), std::vector<std::string>{"APP_LIMIT_REACHED@2"});
}

// With names on, each app gets one details request at kPath/<uuid>. app-0 loads Zero, and app-1's
// empty config gives the placeholder. app-2's newline makes it unavailable, and app-3 is
// unscripted, so HTTP 500. Name failures carry a uuid and no page. Enumeration is complete while
// names, and so the whole run, are not.
TEST(ManagementDiscovery, Names) {
  Walk w;
  // A total of 4 with no link: one page completes enumeration.
  w.pages[pageKey(1)] = {appsBody(0, 4), "", "4"};
  w.pages[join({kPath, "/app-0"})] = {R"({"uuid":"app-0","config":[{"internalIdentifier":"general.name","value":"Zero"}]})"};
  w.pages[join({kPath, "/app-1"})] = {R"({"uuid":"app-1","config":[]})"};
  w.pages[join({kPath, "/app-2"})] = {R"({"uuid":"app-2","config":[{"internalIdentifier":"general.name","value":"a\nb"}]})"};
  // app-3 has no details: the request fails.
  managementDiscoveryRun run = allRun();
  run.withNames = true;
  auto [d, err] = discoverManagementApps(cliutil::Context::Background(), w.getter(), run);
  ASSERT_EQ(d.data.size(), 4u);
  EXPECT_EQ(d.data[0].name, "Zero");
  EXPECT_EQ(d.data[0].name_status, "loaded");
  EXPECT_EQ(d.data[1].name, "(unnamed app)");
  EXPECT_EQ(d.data[1].name_status, "not_set");
  EXPECT_EQ(d.data[2].name_status, "unavailable");
  EXPECT_EQ(d.data[3].name_status, "unavailable");
  EXPECT_EQ(codes(d), (std::vector<std::string>{"APP_DETAILS_UNAVAILABLE#app-2", "APP_DETAILS_UNAVAILABLE#app-3"}));
  EXPECT_TRUE(d.meta.enumeration_complete);
  EXPECT_FALSE(d.meta.names_complete);
  EXPECT_FALSE(d.meta.complete);
  EXPECT_TRUE(err);

  // A page failure skips the names phase.
  Walk broken;
  // Page 2 is unscripted and fails. Exactly two requests are made, both list pages, so no details
  // are fetched and names stay not_loaded.
  broken.pages[pageKey(1)] = {appsBody(0, 2), nextLink(2)};
  auto [d2, err2] = discoverManagementApps(cliutil::Context::Background(), broken.getter(), run);
  EXPECT_EQ(broken.requested.size(), 2u);
  EXPECT_EQ(d2.data[0].name_status, "not_loaded");
  EXPECT_FALSE(d2.meta.names_complete);

  // Names without --all: one page, names read, never complete.
  Walk one;
  // The walk starts at page 3, and with --all off, the next link to page 4 is not followed. The
  // details object has a uuid and no config, so the name is not_set, and names_complete holds with
  // no failure. err3 stays unset while complete is false, and next_action asks for a retry.
  one.pages[pageKey(3)] = {appsBody(0, 1), nextLink(4)};
  one.pages[join({kPath, "/app-0"})] = {R"({"uuid":"app-0"})"};
  run.all = false;
  run.startPage = 3;
  auto [d3, err3] = discoverManagementApps(cliutil::Context::Background(), one.getter(), run);
  EXPECT_FALSE(err3);
  EXPECT_TRUE(d3.meta.names_complete);
  EXPECT_FALSE(d3.meta.complete);
  EXPECT_EQ(d3.meta.next_action,
            "Discovery is incomplete. Retry with --all --with-names before presenting all existing apps and the "
            "Create new choice.");
}

// The context is cancelled before discovery starts. No request is made, and the failure is tagged
// with page 1.
TEST(ManagementDiscovery, Cancelled) {
  cliutil::Context ctx;
  ctx.Cancel();
  Walk w;
  auto [d, err] = discoverManagementApps(ctx, w.getter(), allRun());
  EXPECT_TRUE(w.requested.empty());
  EXPECT_EQ(codes(d), std::vector<std::string>{"CANCELLED@1"});
}

// Pins the exact text: fixed member order, source live, total_count null when unset, and failures
// omitting page 0 and an empty uuid, as codes() does. A default-constructed discovery still writes
// empty data and failures arrays.
TEST(ManagementDiscovery, JSONShape) {
  managementAppDiscovery d;
  // Aggregate order is uuid, name, name_status.
  d.data.push_back({"app-1", "Shop", "loaded"});
  d.meta.workspace_uuid = "ws-1";
  // Aggregate order is code, page, uuid.
  d.meta.failures.push_back({"APP_DETAILS_UNAVAILABLE", 0, "app-2"});
  d.meta.failures.push_back({"INVALID_PAGE", 2, ""});
  d.meta.returned_count = 1;
  d.meta.next_action = "x";
  EXPECT_EQ(d.toJSON(),
            R"({"data":[{"uuid":"app-1","name":"Shop","name_status":"loaded"}],"meta":{"source":"live",)"
            R"("workspace_uuid":"ws-1","complete":false,"enumeration_complete":false,"names_complete":false,)"
            R"("all":false,"with_names":false,"pages":0,"returned_count":1,"total_count":null,"failures":[)"
            R"({"code":"APP_DETAILS_UNAVAILABLE","uuid":"app-2"},{"code":"INVALID_PAGE","page":2}],"next_action":"x"}})");
  managementAppDiscovery empty;
  EXPECT_NE(empty.toJSON().find(R"("data":[])"), std::string::npos);
  EXPECT_NE(empty.toJSON().find(R"("failures":[])"), std::string::npos);
}

}  // namespace
}  // namespace kelvrin::management
