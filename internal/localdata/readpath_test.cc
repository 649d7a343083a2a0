// The read path against a fake service on loopback and a real store in a
// temporary home.
#include "internal/localdata/readpath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "internal/client/client.h"
#include "internal/base/environment.h"
#include "internal/cmdcore/flags.h"
#include "internal/localdata/writethrough.h"
#include "internal/store/store.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::localdata {

namespace {

using ::testing::HasSubstr;
using testing::FakeResponse;
using testing::FakeService;
using namespace std::chrono_literals;

class ReadPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is set only in the flags' environment, not the process's. The read path and DBPath both
    // resolve the store under the temporary home from it, so every test gets its own empty
    // database.
    flags_.env.Set("HOME", home_.path().c_str());
    svc_ = std::make_unique<FakeService>();
    cfg_ = std::make_shared<config::Config>();
    cfg_->BaseURL = svc_->base_url();
    cfg_->KelvrinAppToken = "app-token-123456";
  }

  client::Client NewClient() {
    // Caching is off, so each read either reaches the fake service or fails. Sleep is replaced by
    // a function returning an empty Error, so retry waits take no time.
    client::Client c = client::New(cfg_, flags_.env, 5s, 0);
    c.NoCache = true;
    c.DryRun = flags_.dryRun;
    c.Stderr = &diag_text_;
    c.Sleep = [](const cliutil::Context&, std::chrono::nanoseconds) { return Error(); };
    return c.WithTier("client");
  }

  // Each call builds a fresh client from the shared config, so a BaseURL changed by StopService
  // applies to every later read. Hints and notes the read path writes go to diag_, which tests
  // inspect, while the client's own stderr goes to diag_text_.
  Result<ReadResult> Read(std::string_view resource, bool isList, std::string_view path,
                          const ReadParams& params = {}, const ReadHeaders* headers = nullptr,
                          std::string_view strategy = "auto", bool download = false) {
    client::Client c = NewClient();
    return resolveReadWithStrategy(cliutil::Context::Background(), c, flags_, strategy, resource,
                                   isList, path, params, headers, diag_, download);
  }
  Result<ReadResult> Download(std::string_view resource, std::string_view path) {
    // This is the single-object read with the download flag set and the default "auto" strategy,
    // so no params or headers are sent.
    return Read(resource, false, path, {}, nullptr, "auto", true);
  }

  // Stops the service: later requests get "connection refused".
  void StopService() {
    // The port is read before the service is destroyed. After the reset nothing listens on it,
    // which gives the connection refusal the offline tests rely on.
    cfg_->BaseURL = "http://127.0.0.1:" + std::to_string(svc_->port());
    svc_.reset();
  }

  // This is the same relative location that defaultDBPath derives from HOME, as RecordKeysAndPaths
  // checks.
  std::string DBPath() const { return home_.Join(".local/share/kelvrin/data.db"); }

  // This opens the database the read path writes. Callers scope the returned pointer in a block,
  // or reset it, before issuing further reads.
  std::unique_ptr<store::Store> OpenStore() {
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(), DBPath());
    EXPECT_TRUE(st.ok()) << st.error().message();
    return std::move(*st);
  }

  testing::TempDir home_;
  std::unique_ptr<FakeService> svc_;
  std::shared_ptr<config::Config> cfg_;
  cmdcore::rootFlags flags_;
  command::StringWriter diag_;
  std::ostringstream diag_text_;
};

// The live read keeps the answer under the last path segment, "level-info". The offline read's
// trailing slash is stripped to the same key, so the answer is found. No sync state was saved, so
// synced_at is empty and the not-synced hint is written to diag_.
TEST_F(ReadPathTest, SingleReadWritesThroughAndAnswersOfflineUnderThePathKey) {
  const std::string body = R"({"level":3,"xp":120})";
  svc_->Script("GET", "/v1/client/rewards/level-info", FakeResponse::Json(200, body));
  auto live = Read("rewards", false, "/v1/client/rewards/level-info");
  ASSERT_TRUE(live.ok()) << live.error().message();
  EXPECT_EQ(live->data, body);
  EXPECT_EQ(live->provenance.source, "live");
  EXPECT_TRUE(live->provenance.reason.empty());

  StopService();
  auto offline = Read("rewards", false, "/v1/client/rewards/level-info/");
  ASSERT_TRUE(offline.ok()) << offline.error().message();
  EXPECT_EQ(offline->data, body);
  EXPECT_EQ(offline->provenance.source, "local");
  EXPECT_EQ(offline->provenance.reason, "api_unreachable");
  EXPECT_EQ(offline->provenance.resource_type, "rewards");
  EXPECT_FALSE(offline->provenance.synced_at.has_value());
  EXPECT_THAT(diag_.str(), HasSubstr("hint: local store has not been synced yet."));
}

// The body carries its own id "u-1", so it is stored as an entity under that id. The whole answer
// is stored separately under the answer type with the path key "profile". The plain type gets no
// "profile" record.
TEST_F(ReadPathTest, SingleObjectWithItsOwnIDIsStoredUnderBoth) {
  svc_->Script("GET", "/v1/client/user/profile",
               FakeResponse::Json(200, R"({"id":"u-1","name":"Ann"})"));
  ASSERT_TRUE(Read("users", false, "/v1/client/user/profile").ok());
  auto st = OpenStore();
  EXPECT_TRUE(st->Get("users", "u-1").ok());
  // The whole answer is kept apart from the entities.
  EXPECT_TRUE(st->Get(readAnswerType("users"), "profile").ok());
  EXPECT_FALSE(st->Get("users", "profile").ok());
}

TEST_F(ReadPathTest, ReadsForOneUserNeverAnswerAnotherUserOffline) {
  svc_->Script("GET", "/v1/client/promotions/streak",
               FakeResponse::Json(200, R"({"streak":7})"));
  ReadHeaders alice = {{"X-User-Id", "alice"}};
  ReadHeaders bob = {{"X-User-Id", "bob"}};
  // The X-User-Id value becomes part of the answer key, giving "streak?user_id=alice". The answer
  // is stored only under the answer type, not under the unscoped key and not as an entity of
  // "rewards".
  ASSERT_TRUE(Read("rewards", false, "/v1/client/promotions/streak", {}, &alice).ok());
  {
    auto st = OpenStore();
    auto rec = st->Get(readAnswerType("rewards"), "streak?user_id=alice");
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(*rec, R"({"streak":7})");
    EXPECT_FALSE(st->Get(readAnswerType("rewards"), "streak").ok());
    EXPECT_FALSE(st->Get("rewards", "streak?user_id=alice").ok());
  }
  StopService();
  auto forAlice = Read("rewards", false, "/v1/client/promotions/streak", {}, &alice);
  ASSERT_TRUE(forAlice.ok());
  EXPECT_EQ(forAlice->data, R"({"streak":7})");
  // Bob's key "streak?user_id=bob" was never stored. The error therefore combines the sync hint
  // with the original transport error. An unscoped read looks up plain "streak" and also misses.
  auto forBob = Read("rewards", false, "/v1/client/promotions/streak", {}, &bob);
  ASSERT_FALSE(forBob.ok());
  EXPECT_THAT(forBob.error().message(),
              HasSubstr("API unreachable and no local data. Run 'kelvrin sync' to enable "
                        "offline access.\n\nOriginal error: GET request failed"));
  auto unscoped = Read("rewards", false, "/v1/client/promotions/streak");
  EXPECT_FALSE(unscoped.ok());
}

TEST_F(ReadPathTest, ListReadsForOneUserKeepTheirOwnItems) {
  svc_->Script("GET", "/v2/client/offers",
               FakeResponse::Json(200, R"({"data":[{"id":"o1","t":"a"},{"id":"o2","t":"b"}],"total":2})"));
  // The header name is written in lower case here but still scopes Alice's reads, so header names
  // are matched regardless of case.
  ReadHeaders alice = {{"x-user-id", "alice"}};
  ReadHeaders bob = {{"X-User-Id", "bob"}};
  ASSERT_TRUE(Read("offers", true, "/v2/client/offers", {}, &alice).ok());
  StopService();
  auto a = Read("offers", true, "/v2/client/offers", {}, &alice);
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The list answer is the "data" array lifted out of the envelope; "total" is dropped.
  EXPECT_EQ(a->data, R"([{"id":"o1","t":"a"},{"id":"o2","t":"b"}])");
  auto b = Read("offers", true, "/v2/client/offers", {}, &bob);
  EXPECT_FALSE(b.ok());
  // The entities themselves are kept too, for search.
  auto st = OpenStore();
  EXPECT_TRUE(st->Get("offers", "o1").ok());
}

// The single read of o1 and the list both store o1 as an entity, and o1 is written once, so the
// entity count is 2. The two kept answers are counted separately under the answer type. A local
// list afterwards returns only the two entities, never the answers.
TEST_F(ReadPathTest, KeptAnswersAreNoEntitiesOfTheType) {
  svc_->Script("GET", "/v2/client/offers/o1",
               FakeResponse::Json(200, R"({"id":"o1","t":"a"})"));
  svc_->Script("GET", "/v2/client/offers",
               FakeResponse::Json(200, R"({"data":[{"id":"o1","t":"a"},{"id":"o2","t":"b"}]})"));
  ReadHeaders alice = {{"X-User-Id", "alice"}};
  ASSERT_TRUE(Read("offers", false, "/v2/client/offers/o1").ok());
  ASSERT_TRUE(Read("offers", true, "/v2/client/offers", {}, &alice).ok());
  auto st = OpenStore();
  auto count = st->Count("offers");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2);
  auto answers = st->Count(readAnswerType("offers"));
  ASSERT_TRUE(answers.ok());
  EXPECT_EQ(*answers, 2);  // "o1" and "offers?user_id=alice"
  st.reset();

  flags_.dataSource = "local";
  auto all = Read("offers", true, "/v2/client/offers");
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(nlohmann::json::parse(all->data).size(), 2u) << all->data;
  auto one = Read("offers", false, "/v2/client/offers/o1");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->data, R"({"id":"o1","t":"a"})");
  EXPECT_EQ(one->provenance.resource_type, "offers");
}

// The stored "null" and the blank-padded empty object are skipped, so only item "a" is listed. The
// reason is user_requested because the data source is "local".
TEST_F(ReadPathTest, UnscopedListAnswersSkipEmptyItemsNewestFirst) {
  {
    auto st = OpenStore();
    ASSERT_FALSE(st->Upsert("publisher-offers", "a", R"({"id":"a"})"));
    ASSERT_FALSE(st->Upsert("publisher-offers", "b", "null"));
    ASSERT_FALSE(st->Upsert("publisher-offers", "c", " {} "));
  }
  flags_.dataSource = "local";
  auto r = Read("publisher-offers", true, "/v1/publishers/offers");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->data, R"([{"id":"a"}])");
  EXPECT_EQ(r->provenance.reason, "user_requested");

  // What a read for one user kept (its list, another read's answer) is no
  // item of the unscoped list.
  ReadHeaders alice = {{"X-User-Id", "alice"}};
  svc_->Script("GET", "/v1/publishers/offers", FakeResponse::Json(200, R"([{"id":"o1"}])"));
  flags_.dataSource = "auto";
  ASSERT_TRUE(Read("publisher-offers", true, "/v1/publishers/offers", {}, &alice).ok());
  flags_.dataSource = "local";
  auto scoped = Read("publisher-offers", true, "/v1/publishers/offers");
  ASSERT_TRUE(scoped.ok()) << scoped.error().message();
  auto items = nlohmann::json::parse(scoped->data);
  // After Alice's read the unscoped list holds "a" and the entity o1. Alice's kept answer is not
  // counted, so there are exactly 2 items, both objects.
  ASSERT_EQ(items.size(), 2u) << scoped->data;
  for (const auto& item : items) EXPECT_TRUE(item.is_object()) << scoped->data;

  auto none = Read("surveys", true, "/v1/client/surveys");
  ASSERT_FALSE(none.ok());
  // With no records at all, the message names the missing type.
  EXPECT_EQ(none.error().message(), "no local data for \"surveys\". Run 'kelvrin sync' first");
}

// A 404 is an HTTP answer, not a transport failure. The read returns the APIError even though a
// stored answer for the same key exists.
TEST_F(ReadPathTest, HTTPErrorsNeverFallBack) {
  {
    auto st = OpenStore();
    ASSERT_FALSE(st->Upsert(readAnswerType("rewards"), "level-info", R"({"level":1})"));
  }
  svc_->Script("GET", "/v1/client/rewards/level-info", FakeResponse::Json(404, "{}"));
  auto r = Read("rewards", false, "/v1/client/rewards/level-info");
  ASSERT_FALSE(r.ok());
  const auto* api = r.error().As<client::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 404);
}

// With "local" and no database file, the read fails without creating the file and without sending
// any request.
TEST_F(ReadPathTest, LocalWithoutDatabaseCreatesNothing) {
  flags_.dataSource = "local";
  auto r = Read("rewards", false, "/v1/client/rewards/level-info");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no local data. Run 'kelvrin sync' first");
  EXPECT_FALSE(testing::FileExists(DBPath()));
  EXPECT_EQ(svc_->Requests().size(), 0u);
}

TEST_F(ReadPathTest, QueryParametersOnALocalAnswerWarnOnce) {
  {
    auto st = OpenStore();
    ASSERT_FALSE(st->Upsert("publisher-offers", "a", R"({"id":"a"})"));
  }
  flags_.dataSource = "local";
  ::testing::internal::CaptureStderr();
  // Query parameters cannot be applied to stored data. The warning goes to the process stderr,
  // captured here, not to diag_, and it is printed exactly once per read.
  auto r = Read("publisher-offers", true, "/v1/publishers/offers", {{"country", "DE"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(err,
            "warning: local data is unfiltered \xE2\x80\x94 endpoint filters are not applied to "
            "cached data\n");
}

// The strategy argument names the sources a command can serve. A "live"-only command refuses the
// "local" source, and a "local"-only command refuses the "live" source. Both refusals happen
// before any request is sent.
TEST_F(ReadPathTest, StrategiesRefuseDataSourcesTheyCannotServe) {
  flags_.dataSource = "local";
  auto live = Read("management-apps", false, "/apps", {}, nullptr, "live");
  ASSERT_FALSE(live.ok());
  EXPECT_EQ(live.error().message(),
            "no local data source for this command (requested \"local\"); use --data-source live "
            "or --data-source auto");
  flags_.dataSource = "live";
  auto local = Read("offers", true, "/offers", {}, nullptr, "local");
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().message(),
            "no live equivalent for this command (requested \"live\"); use --data-source local "
            "or --data-source auto");
  EXPECT_EQ(svc_->Requests().size(), 0u);
}

// With the "live" source nothing is written, so no store file appears. A later failure comes back
// as the bare transport error, without the offline wrapper or hint.
TEST_F(ReadPathTest, LiveDataSourceNeitherWritesNorFallsBack) {
  flags_.dataSource = "live";
  svc_->Script("GET", "/v1/client/rewards/level-info", FakeResponse::Json(200, R"({"a":1})"));
  ASSERT_TRUE(Read("rewards", false, "/v1/client/rewards/level-info").ok());
  EXPECT_FALSE(testing::FileExists(DBPath()));
  StopService();
  auto r = Read("rewards", false, "/v1/client/rewards/level-info");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isNetworkError(r.error()));
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("GET request failed"));
}

TEST_F(ReadPathTest, UnreachableWithNeverSyncedListReportsTheNetworkError) {
  { OpenStore(); }
  StopService();
  auto r = Read("publisher-offers", true, "/v1/publishers/offers");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("API unreachable and no local data. Run 'kelvrin sync' to "
                                    "enable offline access.\n\nOriginal error: "));
  EXPECT_TRUE(isNetworkError(r.error()));
}

// A dry run yields a placeholder body with source "dry_run" and never creates the store file.
TEST_F(ReadPathTest, DryRunIsNeitherStoredNorNoted) {
  flags_.dryRun = true;
  auto r = Read("rewards", false, "/v1/client/rewards/level-info");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->data, R"({"dry_run": true})");
  EXPECT_EQ(r->provenance.source, "dry_run");
  EXPECT_FALSE(testing::FileExists(DBPath()));
}

TEST_F(ReadPathTest, DownloadedFilesAreNeverStoredNorAnsweredLocally) {
  svc_->Script("GET", "/v1/client/gdpr/files/export.zip/abc",
               FakeResponse::Bytes(200, std::string("PK\x03\x04zz", 6), "application/zip"));
  svc_->Script("GET", "/v1/client/gdpr/files/export.json/abc",
               FakeResponse::Json(200, R"({"id":"abc"})"));
  auto r = Download("gdpr", "/v1/client/gdpr/files/export.zip/abc");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Binary bodies are carried in bytes, while data holds a JSON description beginning with
  // "_binary" and the content type.
  EXPECT_EQ(r->bytes, std::string("PK\x03\x04zz", 6));
  EXPECT_THAT(r->data, HasSubstr(R"({"_binary":true,"content_type":"application/zip")"));
  // A file in JSON is a download all the same.
  auto json = Download("gdpr", "/v1/client/gdpr/files/export.json/abc");
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(json->data, R"({"id":"abc"})");
  EXPECT_FALSE(json->bytes.has_value());
  EXPECT_FALSE(testing::FileExists(DBPath()));
  // Even a record whose id happens to be the hash never stands in for it.
  {
    // A record of the same type whose id equals the last path segment exists, yet the offline
    // download still fails. Downloads never consult the store.
    auto st = OpenStore();
    ASSERT_FALSE(st->Upsert("gdpr", "abc", R"({"id":"abc"})"));
  }
  StopService();
  auto offline = Download("gdpr", "/v1/client/gdpr/files/export.zip/abc");
  ASSERT_FALSE(offline.ok());
  EXPECT_THAT(offline.error().message(), HasSubstr("API unreachable and no local data"));
}

TEST_F(ReadPathTest, SyncedAtComesFromTheSyncState) {
  {
    auto st = OpenStore();
    ASSERT_FALSE(st->Upsert(readAnswerType("rewards"), "level-info", R"({"level":1})"));
    // Saving a sync state for the type is what fills provenance.synced_at. It also keeps the
    // not-synced hint out of diag_.
    ASSERT_FALSE(st->SaveSyncState("rewards", "", 1));
  }
  flags_.dataSource = "local";
  auto r = Read("rewards", false, "/v1/client/rewards/level-info");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->provenance.synced_at.has_value());
  EXPECT_EQ(diag_.str(), "");
  auto missing = Read("rewards", false, "/v1/client/rewards/other");
  ASSERT_FALSE(missing.ok());
  // When the type has been synced but the key is missing, the error names both the type and the
  // id.
  EXPECT_EQ(missing.error().message(),
            "resource \"rewards\" with ID \"other\" not found in local store. Run 'kelvrin sync' "
            "first");
}

// Failures of the real transport that reach no HTTP answer fall back; the
// connection refused case is covered above.
TEST_F(ReadPathTest, TransportFailuresOfTheHTTPStackAreNetworkErrors) {
  // Drop closes the connection without an answer. Hold keeps the reply back, so the quick client's
  // 200ms timeout runs out first. Both failures must be classed as network errors so that reads
  // fall back to the store.
  svc_->Script("GET", "/dropped", FakeResponse::Drop());
  svc_->Script("GET", "/slow", FakeResponse::Json(200, "{}").Hold());
  client::Client c = NewClient();
  auto dropped = c.Do(cliutil::Context::Background(), {.path = "/dropped"});
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(isNetworkError(dropped.err)) << dropped.err.message();

  client::Client quick = client::New(cfg_, flags_.env, 200ms, 0);
  quick.NoCache = true;
  quick.Sleep = [](const cliutil::Context&, std::chrono::nanoseconds) { return Error(); };
  auto slow = quick.Do(cliutil::Context::Background(), {.path = "/slow"});
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(isNetworkError(slow.err)) << slow.err.message();
}

// Network errors are recognised through wrapping (WithCause, Wrap) and by message text: DNS
// lookup, unreachable network, i/o timeout and TLS handshake timeout. A redirect-limit transport
// error, an HTTP status error, cancellation and an empty Error are not network errors.
TEST(ReadPathUnits, NetworkErrors) {
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {Error(), false},
      {Error::WithCause("GET request failed before a confirmed response; outcome may be unknown",
                        client::MakeTransportError("dial tcp 127.0.0.1:1: connect: connection refused",
                                                   true, false)),
       true},
      {client::MakeTransportError("read tcp 127.0.0.1:1: reset", true, false), true},
      {client::MakeTransportError("stopped after 10 redirects", false, false), false},
      {Error::Wrap("x", Error("dial tcp: lookup nowhere: no such host")), true},
      {Error("connect: network is unreachable"), true},
      {Error("i/o timeout"), true},
      {Error("net/http: TLS handshake timeout"), true},
      {client::MakeAPIError("GET", "/x", 503, "Service Unavailable"), false},
      {Error("context canceled"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNetworkError(c.err), c.want) << c.err.message();
}

TEST(ReadPathUnits, RecordKeysAndPaths) {
  // The record id is the last non-empty path segment. Any number of trailing slashes is ignored,
  // and a path with no slash is returned unchanged.
  EXPECT_EQ(readRecordID("/v1/client/balance"), "balance");
  EXPECT_EQ(readRecordID("/v1/client/balance//"), "balance");
  EXPECT_EQ(readRecordID("plain"), "plain");
  ReadHeaders h = {{"x-USER-id", "u1"}};
  EXPECT_EQ(readUserScope(&h), "u1");
  EXPECT_EQ(readUserScope(nullptr), "");
  // An empty header value counts as no user scope, the same as passing no headers.
  ReadHeaders empty = {{"X-User-Id", ""}};
  EXPECT_EQ(readUserScope(&empty), "");
  // The user id is appended as given, so a slash stays unescaped. A bare "#answers" is not an
  // answer type because it has no base type before the suffix.
  EXPECT_EQ(userScopedRecordID("streak", "a/b"), "streak?user_id=a/b");
  EXPECT_EQ(readAnswerType("publisher-offers"), "publisher-offers#answers");
  EXPECT_TRUE(isReadAnswerType(readAnswerType("offers")));
  EXPECT_FALSE(isReadAnswerType("offers"));
  EXPECT_FALSE(isReadAnswerType("#answers"));

  base::Environment env{{"HOME", "/h/me"}};
  EXPECT_EQ(defaultDBPath("kelvrin", env), "/h/me/.local/share/kelvrin/data.db");
  env.Unset("HOME");
  // Without HOME the default path becomes relative to the working directory.
  EXPECT_EQ(defaultDBPath("kelvrin", env), ".local/share/kelvrin/data.db");
}

}  // namespace
}  // namespace kelvrin::localdata
