// The offers, surveys, users, apps, gdpr, publisher and reports commands run
// as a user would: the built program against a fake service on 127.0.0.1
// (client and server-to-server tiers), with HOME in a temporary folder. Only
// what these commands do beyond the shared template is looked at here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/cliutil/context.h"
#include "internal/store/store.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::RunOptions;
using testing::RunResult;
using strings::Contains;

constexpr char kAppToken[] = "app-token-abcd1234";
constexpr char kS2SToken[] = "s2s-token-wxyz9876";

// Gives the commands both a client token and a server-to-server token, so client and
// server-to-server commands run in one fixture; sb_ and svc_ come from the base class.
class EndpointGroupsE2E : public testing::KelvrinServiceTest {
 protected:
  EndpointGroupsE2E() : KelvrinServiceTest({.creds = {.app_token = kAppToken, .s2s_token = kS2SToken}}) {}
  // How many records of a resource type the local store holds (0 without a
  // store).
  int64_t Stored(std::string_view resource) {
    // The same store file that the tests open with OpenWithContext to plant records, so a count
    // here sees what both the program and the test wrote.
    const std::string path = sb_.data_home() + "/kelvrin/data.db";
    // A run that never created a store counts as 0 records without the store being opened.
    if (access(path.c_str(), F_OK) != 0) return 0;
    auto st = store::Store::OpenReadOnly(path);
    // A store that exists but cannot be opened read-only also counts as 0.
    if (!st) return 0;
    auto n = (*st)->Count(resource);
    // A failed count fails the test and returns -1, which no check expects (they compare against
    // 0, 1 or an earlier count), so the error cannot pass for an empty store.
    if (!n) ADD_FAILURE() << "counting " << resource << ": " << n.error().message();
    return n ? *n : -1;
  }
};

// Builds a bare list of ten objects with ids o0 to o9; the comma is left out before the first
// element. Tests find "o9" to show nothing was cut, and "o2" without "o3" to show a cut to three.
std::string TenOffers() {
  std::string out = "[";
  for (int i = 0; i < 10; i++) out += std::string(i ? "," : "") + "{\"id\":\"o" + std::to_string(i) + "\"}";
  return out + "]";
}

// offers list: the filter flags go to the query under their wire names, and
// --limit also cuts the printed list, live and local.
TEST_F(EndpointGroupsE2E, OffersListQueryAndLimit) {
  // The answer depends on the X-User-Id header: user OBJ gets an object whose data holds two
  // items, and every other user gets the ten-element list.
  svc_.Handle("GET", "/v2/client/offers", [](const testing::RecordedRequest& req) {
    if (req.Header("X-User-Id") == "OBJ")
      return FakeResponse::Json(200, R"({"data":[{"id":"a"},{"id":"b"}]})");
    return FakeResponse::Json(200, TenOffers());
  });

  // A first read with no filter flags, to show that no query string is built.
  RunResult r = Run({"offers", "list", "--user-id", "U"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"o9\"")) << r.out;
  ASSERT_EQ(svc_.Requests().size(), 1u);
  EXPECT_EQ(svc_.Requests()[0].query, "");  // no filter flag, no query string

  // --no-cache makes this read reach the service rather than reuse the first answer for the same
  // user. Each filter flag then shows up under its snake-case wire name.
  r = Run({"offers", "list", "--user-id", "U", "--no-cache", "--limit", "3", "--is-game", "--in-app",
           "--client-user-agent", "A B", "--offer-ids", "1,2", "--ios-id", "I"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // --limit 3 keeps o0, o1 and o2 of the ten that were answered.
  EXPECT_TRUE(Contains(r.out, "\"o2\"") && !Contains(r.out, "\"o3\"")) << r.out;
  testing::RecordedRequest req = svc_.Requests().back();
  EXPECT_EQ(req.Param("limit"), "3");
  EXPECT_EQ(req.Param("is_game"), "true");
  EXPECT_EQ(req.Param("in_app"), "true");
  EXPECT_EQ(req.Param("client_user_agent"), "A B");
  EXPECT_EQ(req.Param("offer_ids"), "1,2");
  EXPECT_EQ(req.Param("ios_id"), "I");
  // The user travels as the X-User-Id header and never as a query parameter.
  EXPECT_EQ(req.Header("X-User-Id"), "U");
  EXPECT_FALSE(req.HasParam("user_id"));

  // 0 and negative limits cut nothing; -1 is still sent, 0 is not. A switch
  // set to false sends nothing.
  r = Run({"offers", "list", "--user-id", "U", "--no-cache", "--limit", "0", "--is-game=false"});
  // With --limit 0, all ten are printed and no limit parameter is sent; --is-game=false also sends
  // no is_game.
  EXPECT_TRUE(Contains(r.out, "\"o9\"")) << r.out;
  EXPECT_FALSE(svc_.Requests().back().HasParam("limit"));
  EXPECT_FALSE(svc_.Requests().back().HasParam("is_game"));
  // -1 is passed to the service as written, yet all ten answers are still printed.
  r = Run({"offers", "list", "--user-id", "U", "--no-cache", "--limit", "-1"});
  EXPECT_TRUE(Contains(r.out, "\"o9\"")) << r.out;
  EXPECT_EQ(svc_.Requests().back().Param("limit"), "-1");

  // An object answer is printed unchanged.
  r = Run({"offers", "list", "--user-id", "OBJ", "--limit", "1"});
  // The object answer for OBJ keeps both items even under --limit 1, because only a list answer is
  // cut.
  EXPECT_TRUE(Contains(r.out, "\"a\"") && Contains(r.out, "\"b\"")) << r.out;

  // On a terminal the note counts what is printed.
  r = RunOnTerminal({"offers", "list", "--user-id", "U", "--no-cache", "--limit", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The stderr note reports the 3 printed results, not the 10 the service answered.
  EXPECT_EQ(r.err, "3 results (live)\n");
  std::string screen = testing::PlainText(r.screen);
  EXPECT_TRUE(Contains(screen, "o2") && !Contains(screen, "o3")) << screen;

  // The store got the whole answer; a local read is cut by --limit too, and
  // says that the filters were not applied.
  const size_t sent = svc_.Requests().size();
  r = Run({"offers", "list", "--user-id", "U", "--data-source", "local"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The store holds all ten answers from the live reads, so a local read prints o9 and is labelled
  // with source local.
  EXPECT_TRUE(Contains(r.out, "\"source\": \"local\"") && Contains(r.out, "\"o9\"")) << r.out;
  r = Run({"offers", "list", "--user-id", "U", "--data-source", "local", "--limit", "2", "--tags", "t"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Locally, --limit 2 still cuts the list to o0 and o1, but --tags cannot be applied, which the
  // warning reports.
  EXPECT_TRUE(Contains(r.out, "\"o1\"") && !Contains(r.out, "\"o2\"")) << r.out;
  EXPECT_TRUE(Contains(r.err, "warning: local data is unfiltered")) << r.err;
  EXPECT_EQ(svc_.Requests().size(), sent);
}

TEST_F(EndpointGroupsE2E, OffersSingleReadsAndAdvertisingID) {
  // The script is registered on the escaped path, so it matches only if the offer id "a/b" is sent
  // as a%2Fb.
  svc_.Script("GET", "/v1/client/user/history/offers/a%2Fb", FakeResponse::Json(200, R"({"offer":"x"})"));
  RunResult r = Run({"offers", "history-details", "a/b", "--user-id", "U"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // A missing positional argument is a usage error with status 2.
  r = Run({"offers", "history-details", "--user-id", "U"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Error: missing required argument: <offerId>\n");

  svc_.Script("POST", "/v1/client/user/maid", FakeResponse::Json(200, R"({"ok":true})"));
  r = Run({"offers", "store-advertising-id", "--user-id", "U"});
  // A missing required flag on this command ends with status 1, unlike the status 2 for a missing
  // positional argument above.
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, "Error: required flag \"ad-id\" not set\n");
  ASSERT_EQ(
      Run({"offers", "store-advertising-id", "--user-id", "U", "--ad-id", "A", "--maid-type", "anything"})
          .exit_code,
      0);
  // With --stdin the input is sent unchanged as the body and no flag fields are added, as reqs[1]
  // shows.
  r = Run({"offers", "store-advertising-id", "--user-id", "U", "--stdin"}, {.stdin_text = R"({"maid":"S"})"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  auto reqs = svc_.Requests("POST", "/v1/client/user/maid");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"maid":"A","maid_type":"anything"})");
  EXPECT_EQ(reqs[1].body, R"({"maid":"S"})");
  // The write's output names the resource group, offers.
  EXPECT_TRUE(Contains(r.out, "\"resource\": \"offers\"")) << r.out;
  // Every request the program sent matched a scripted path.
  EXPECT_TRUE(svc_.UnscriptedRequests().empty());
}

// Two GETs change state on the service (open-click creates a click,
// unsubscribe-notifications unsubscribes): every run sends exactly one
// request, and no cache or store ever answers for the service.
TEST_F(EndpointGroupsE2E, EffectfulReadsAreNeverReplayed) {
  // answerType is the store type written as group#answers, and recordID is the key such a read
  // would use: the last path segment plus the query.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string answerType;  // where an ordinary read would keep its answer
    std::string recordID;
  };
  // Each case is a read that has an effect on the service; the test checks that no such read is
  // answered twice from a cache or the store.
  const Case cases[] = {
      {{"surveys", "open-click", "--user-id", "U", "--survey-id", "S"}, "/v2/client/clicks", "surveys#answers",
       "clicks?user_id=U"},
      {{"users", "unsubscribe-notifications", "--user-id", "U"}, "/v1/client/user/notifications/unsubscribe",
       "users#answers", "unsubscribe?user_id=U"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // The counter is shared by reference with the handler, so each request gets a higher n; a
    // second run printing n 2 proves that it reached the service.
    int n = 0;
    svc_.Handle("GET", c.path, [&n](const testing::RecordedRequest&) {
      return FakeResponse::Json(200, "{\"n\":" + std::to_string(++n) + "}");
    });
    // Two runs within the cache's lifetime: two requests, two answers.
    for (int i = 1; i <= 2; i++) {
      RunResult r = Run(c.args);
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_TRUE(Contains(r.out, "\"n\": " + std::to_string(i))) << r.out;
      EXPECT_TRUE(Contains(r.out, "\"source\": \"live\"")) << r.out;
    }
    EXPECT_EQ(svc_.Count("GET", c.path), 2u);
    // Neither live answer was written to the store under the type an ordinary read would use.
    EXPECT_EQ(Stored(c.answerType), 0);  // nothing kept for an offline answer

    // A server error is reported, not retried.
    svc_.Script("GET", c.path, {FakeResponse::Json(503, "{}"), FakeResponse::Json(200, "{}")});
    RunResult failed = Run(c.args);
    EXPECT_NE(failed.exit_code, 0) << failed.Describe();
    EXPECT_TRUE(Contains(failed.err, "503")) << failed.err;
    EXPECT_FALSE(Contains(failed.err, "retrying")) << failed.err;
    EXPECT_EQ(svc_.Count("GET", c.path), 3u);

    // A dry run previews and sends nothing.
    std::vector<std::string> dry = c.args;
    dry.push_back("--dry-run");
    RunResult preview = Run(dry);
    EXPECT_EQ(preview.exit_code, 0) << preview.Describe();
    // The count is still 3: the preview sent nothing.
    EXPECT_EQ(svc_.Count("GET", c.path), 3u);

    // Offline, even a stored answer under the read's own key is not taken
    // for the service's; asking for the store is refused.
    {
      // Plants an answer under the exact type and key an ordinary read would look up, so the
      // offline and local runs below would print "stale" if they fell back to it.
      auto st = store::Store::OpenWithContext(cliutil::Context::Background(), sb_.data_home() + "/kelvrin/data.db");
      ASSERT_TRUE(st.ok()) << st.error().message();
      ASSERT_FALSE((*st)->Upsert(c.answerType, c.recordID, R"({"stale":"answer"})"));
      (*st)->Close();
    }
    RunOptions offline;
    // The base URL points at a port whose connections are refused, so the live read fails to
    // connect.
    testing::RefusingPort refusing;  // a port nobody listens on
    offline.env["KELVRIN_BASE_URL_OVERRIDE"] = refusing.url();
    RunResult r = Run(c.args, offline);
    // The test pins status 5 for a read that cannot reach the service, and the planted answer is
    // not printed in its place.
    EXPECT_EQ(r.exit_code, 5) << r.Describe();
    EXPECT_FALSE(Contains(r.out, "stale")) << r.out;
    std::vector<std::string> local = c.args;
    local.insert(local.end(), {"--data-source", "local"});
    r = Run(local);
    EXPECT_NE(r.exit_code, 0) << r.Describe();
    EXPECT_FALSE(Contains(r.out, "stale")) << r.out;
    // Asking for the local store is refused outright rather than answered from the planted record.
    EXPECT_TRUE(Contains(r.err, "no local data source for this command")) << r.err;
    // Neither the offline run nor the local run reached the fake service.
    EXPECT_EQ(svc_.Count("GET", c.path), 3u);
  }
}

// A --user-id that cannot travel as a header is the user's mistake, found
// before the configuration is even read.
TEST_F(EndpointGroupsE2E, UserIdWithALineBreakIsAUsageError) {
  // KELVRIN_CONFIG names a file that is not valid TOML. If the configuration were read before
  // --user-id was checked, the error would be about the file, so the exact message proves the
  // order.
  ASSERT_TRUE(testing::WriteFile(sb_.root() + "/bad.toml", "this is [not toml\n"));
  RunOptions opts;
  opts.env["KELVRIN_CONFIG"] = sb_.root() + "/bad.toml";
  // A CRLF followed by an extra header line, a trailing line feed and a leading carriage return.
  for (const std::string& id : {std::string("U\r\nX-Admin: 1"), std::string("U\n"), std::string("\rU")}) {
    // A plain read, a read with an effect, and a write under --dry-run are all refused the same
    // way.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"users", "balance", "--user-id", id},
             {"surveys", "open-click", "--user-id", id, "--survey-id", "S"},
             {"users", "update", "--user-id", id, "--dry-run"}}) {
      RunResult r = Run(args, opts);
      EXPECT_EQ(r.exit_code, 2) << r.Describe();
      EXPECT_EQ(r.err, "Error: --user-id must not contain a carriage return, line feed or NUL\n") << r.err;
    }
  }
  // No form of the bad id reached the service.
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(EndpointGroupsE2E, SurveysQueryNamesAndClicks) {
  svc_.Script("GET", "/v2/client/surveys", FakeResponse::Json(200, R"([{"id":"s1"},{"id":"s2"}])"));
  RunResult r = Run({"surveys", "list", "--user-id", "U", "--client-user-agent", "X", "--tags", "a%20b"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  testing::RecordedRequest req = svc_.Requests().back();
  // surveys list sends the agent as client_useragent, unlike offers list, which sends
  // client_user_agent.
  EXPECT_EQ(req.Param("client_useragent"), "X");
  EXPECT_FALSE(req.HasParam("client_user_agent"));
  // The value "a%20b" is taken literally, so its % is escaped to %25 in the query.
  EXPECT_TRUE(Contains(req.query, "tags=a%2520b")) << req.query;  // encoded once more
  // surveys list has no --limit flag, so this is a usage error.
  r = Run({"surveys", "list", "--user-id", "U", "--limit", "3"});
  EXPECT_EQ(r.exit_code, 2) << r.Describe();

  // open-click is a read whose query flag is required (status 2).
  r = Run({"surveys", "open-click", "--user-id", "U"});
  EXPECT_EQ(r.exit_code, 2) << r.Describe();
  EXPECT_EQ(r.err, "Error: required flag \"survey-id\" not set\n");
  svc_.Script("GET", "/v2/client/clicks", FakeResponse::Json(200, R"({"click":"c1"})"));
  // The id with a space arrives at the service as "S 1" once the query is decoded.
  ASSERT_EQ(Run({"surveys", "open-click", "--user-id", "U", "--survey-id", "S 1"}).exit_code, 0);
  EXPECT_EQ(svc_.Requests("GET", "/v2/client/clicks").back().Param("survey_id"), "S 1");

  svc_.Script("POST", "/v2/client/clicks/c%2F1", FakeResponse::Json(200, R"({"state":"done"})"));
  r = Run({"surveys", "update-click", "c/1", "--user-id", "U"});
  // update-click needs --action and ends with status 1 without it.
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, "Error: required flag \"action\" not set\n");
  r = Run({"surveys", "update-click", "c/1", "--user-id", "U", "--action", "rate", "--rating", "4"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The output reports the escaped path, with c/1 sent as c%2F1.
  EXPECT_TRUE(Contains(r.out, "\"path\": \"/v2/client/clicks/c%2F1\"")) << r.out;
  // A rating of 0 and an empty reason are left out of the body, which leaves only the action, as
  // clicks[1] shows.
  ASSERT_EQ(Run({"surveys", "update-click", "c/1", "--user-id", "U", "--action", "skip", "--rating", "0",
                 "--reason", ""})
                .exit_code,
            0);
  auto clicks = svc_.Requests("POST", "/v2/client/clicks/c%2F1");
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].body, R"({"action":"rate","rating":4})");
  EXPECT_EQ(clicks[1].body, R"({"action":"skip"})");

  svc_.Script("POST", "/v2/client/clicks", FakeResponse::Json(200, R"({"id":"c2"})"));
  ASSERT_EQ(Run({"surveys", "create-click", "--user-id", "U", "--survey-id", "S"}).exit_code, 0);
  EXPECT_EQ(svc_.Requests("POST", "/v2/client/clicks").back().body, R"({"survey_id":"S"})");

  // A local list read answers with what the live read stored.
  r = Run({"surveys", "list", "--user-id", "U", "--data-source", "local"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"s1\"") && Contains(r.out, "\"s2\"")) << r.out;
  EXPECT_TRUE(svc_.UnscriptedRequests().empty());
}

// gdpr download-file: its argument checks, and a file's bytes written as
// they came, never kept in the store.
TEST_F(EndpointGroupsE2E, GdprDownloadFile) {
  // With no arguments the run fails with status 2 even under --dry-run, and prints usage on
  // stdout.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"gdpr", "download-file"}, {"gdpr", "download-file", "--dry-run"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 2) << r.Describe();
    EXPECT_TRUE(Contains(r.out, "Usage:\n  kelvrin gdpr download-file <filename> <hash>")) << r.out;
    EXPECT_EQ(r.err, "Error: missing required argument: <filename> <hash>\n");
  }
  // With only a filename the hash is reported missing on stderr with a shorter usage line, and
  // stdout stays empty.
  RunResult r = Run({"gdpr", "download-file", "f"});
  EXPECT_EQ(r.exit_code, 2) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: hash is required\nUsage: kelvrin gdpr download-file <hash>\n");
  // None of the argument errors sent a request.
  EXPECT_TRUE(svc_.Requests().empty());

  // Something of the group is in the store already.
  svc_.Script("GET", "/v1/client/user/gdpr-requests",
              FakeResponse::Json(200, R"({"id":"r1","state":"open"})"));
  ASSERT_EQ(Run({"gdpr", "list-requests", "--user-id", "U"}).exit_code, 0);
  const int64_t kept = Stored("gdpr");
  ASSERT_GT(kept, 0);

  // The length is given explicitly so that the string keeps the NUL byte in the literal instead of
  // ending at it.
  const std::string bytes("PK\x03\x04\x00\xff\xfe binary\n\x01", 15);
  // The filename "a/b" and the hash "h 1" are each path-escaped, to a%2Fb and h%201.
  svc_.Script("GET", "/v1/client/gdpr/files/a%2Fb/h%201", FakeResponse::Bytes(200, bytes, "application/zip"));
  // An argument after the hash is accepted and does not end up in the path.
  r = Run({"gdpr", "download-file", "a/b", "h 1", "ignored"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The bytes are written to stdout exactly, with nothing on stderr.
  EXPECT_EQ(r.out, bytes);
  EXPECT_EQ(r.err, "");
  auto reqs = svc_.Requests("GET", "/v1/client/gdpr/files/a%2Fb/h%201");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("X-Kelvrin-Binary-Response"));
  EXPECT_EQ(reqs[0].Header("X-Api-Token"), kAppToken);
  EXPECT_EQ(Stored("gdpr"), kept);

  // Never answered from a cache or the store.
  r = Run({"gdpr", "download-file", "a/b", "h 1"});
  EXPECT_EQ(r.out, bytes);
  EXPECT_EQ(svc_.Count("GET", "/v1/client/gdpr/files/a%2Fb/h%201"), 2u);
  // A local read of a file is refused and prints nothing.
  r = Run({"gdpr", "download-file", "a/b", "h 1", "--data-source", "local"});
  EXPECT_NE(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "");

  // Structured output is refused after the request; --quiet prints nothing.
  r = Run({"gdpr", "download-file", "a/b", "h 1", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(
      r.err,
      "Error: binary response cannot be rendered as structured output; redirect stdout or use --deliver "
      "file:<path>\n");
  // The count rose to 3, so --json was refused only after the file had been fetched.
  EXPECT_EQ(svc_.Count("GET", "/v1/client/gdpr/files/a%2Fb/h%201"), 3u);
  r = Run({"gdpr", "download-file", "a/b", "h 1", "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "");

  // A JSON answer is written unchanged.
  svc_.Script("GET", "/v1/client/gdpr/files/f/h", FakeResponse::Json(200, "{\"a\": 1}"));
  r = Run({"gdpr", "download-file", "f", "h"});
  EXPECT_EQ(r.out, "{\"a\": 1}");
  EXPECT_EQ(Stored("gdpr"), kept);
}

TEST_F(EndpointGroupsE2E, GdprRequestsAndApps) {
  // With neither flags nor stdin, the command refuses to run because it requires input.
  RunResult r = Run({"gdpr", "create-request"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(Contains(r.err, "no arguments given, and this command requires input")) << r.err;
  // Given stdin but no --user-id, this command ends with status 2, while other missing flags
  // elsewhere give 1.
  r = Run({"gdpr", "create-request", "--stdin"}, {.stdin_text = "{}"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Error: required flag \"user-id\" not set\n");
  svc_.Script("POST", "/v1/client/user/gdpr-requests", FakeResponse::Json(201, R"({"id":"g1"})"));
  // Without a body the command sends an empty object.
  ASSERT_EQ(Run({"gdpr", "create-request", "--user-id", "U"}).exit_code, 0);
  // A stdin of null is sent as the literal null.
  ASSERT_EQ(Run({"gdpr", "create-request", "--user-id", "U", "--stdin"}, {.stdin_text = "null"}).exit_code,
            0);
  auto posts = svc_.Requests("POST", "/v1/client/user/gdpr-requests");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, "{}");
  EXPECT_EQ(posts[1].body, "null");
  // Both creates answered with id g1, and the store holds one gdpr record.
  EXPECT_EQ(Stored("gdpr"), 1);

  // The fake answers 404 for an unscripted path, which the program reports with status 3.
  r = Run({"gdpr", "delete-request", "--user-id", "U"});  // unscripted: 404
  EXPECT_EQ(r.exit_code, 3) << r.Describe();
  // --ignore-missing turns that 404 into success.
  r = Run({"gdpr", "delete-request", "--user-id", "U", "--ignore-missing"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();

  // apps reads need no input at all.
  svc_.Script("GET", "/v1/client/leaderboard", FakeResponse::Json(200, R"([{"rank":1}])"));
  svc_.Script("GET", "/v1/client/settings/v2", FakeResponse::Json(200, R"({"theme":"x"})"));
  ASSERT_EQ(Run({"apps", "leaderboard"}).exit_code, 0);
  // apps reads send no X-User-Id header.
  EXPECT_FALSE(svc_.Requests("GET", "/v1/client/leaderboard").back().HasHeader("X-User-Id"));
  // An empty color scheme sends no query string, as settings[0] shows.
  ASSERT_EQ(Run({"apps", "settings", "--color-scheme", ""}).exit_code, 0);
  // --no-cache makes this second settings read reach the service, which gives the two requests
  // checked below.
  ASSERT_EQ(Run({"apps", "settings", "--color-scheme", "dark", "--no-cache"}).exit_code, 0);
  auto settings = svc_.Requests("GET", "/v1/client/settings/v2");
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0].query, "");
  EXPECT_EQ(settings[1].query, "color_scheme=dark");
}

// Server-to-server commands: their own credential and base URL, no user
// header; the token answer is never kept.
TEST_F(EndpointGroupsE2E, PublisherUsers) {
  // With no flags the command is refused for lack of input (status 2); with --json it gets as far
  // as reporting the missing flag (status 1).
  RunResult r = Run({"publisher-users", "create-auth-token"});
  EXPECT_EQ(r.exit_code, 2) << r.Describe();
  r = Run({"publisher-users", "create-auth-token", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, "Error: required flag \"publisher-user-id\" not set\n");

  // The answer carries a fresh token. It is printed, but Stored below must stay 0.
  svc_.Script("POST", "/v1/publishers/auth/s2s",
              FakeResponse::Json(200, R"({"id":"t1","token":"fresh-secret"})"));
  r = Run({"publisher-users", "create-auth-token", "--publisher-user-id", "P"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "fresh-secret")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"resource\": \"publisher-users\"")) << r.out;
  auto tok = svc_.Requests("POST", "/v1/publishers/auth/s2s");
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0].body, R"({"publisher_user_id":"P"})");
  // Only the server-to-server credential is sent: no app token and no user header.
  EXPECT_EQ(tok[0].Header("X-S2S-Token"), kS2SToken);
  EXPECT_FALSE(tok[0].HasHeader("X-Api-Token"));
  EXPECT_FALSE(tok[0].HasHeader("X-User-Id"));
  EXPECT_EQ(Stored("publisher-users"), 0);

  // import writes its answer back.
  r = Run({"publisher-users", "import", "--body-json", "[1]"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  svc_.Script("POST", "/v1/publishers/users", FakeResponse::Json(200, R"({"id":"imp-1"})"));
  r = Run({"publisher-users", "import", "--stdin"}, {.stdin_text = R"({"users":[{"id":"u1"}]})"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(svc_.Requests("POST", "/v1/publishers/users").back().body, R"({"users":[{"id":"u1"}]})");
  EXPECT_EQ(svc_.Count("POST", "/v1/publishers/users"), 1u);
  // The import answer was written back, giving one publisher-users record.
  EXPECT_EQ(Stored("publisher-users"), 1);

  // delete and profile: the argument is checked first and path-escaped.
  for (const char* cmd : {"delete", "profile"}) {
    // --dry-run does not skip the check for the missing user id.
    r = Run({"publisher-users", cmd, "--dry-run"});
    EXPECT_EQ(r.exit_code, 2) << cmd;
    EXPECT_EQ(r.err, "Error: missing required argument: <userId>\n") << cmd;
  }
  // The script path is escaped, so only a%2Fb matches "a/b".
  svc_.Script("DELETE", "/v1/publishers/users/a%2Fb", FakeResponse::Json(200, R"({"deleted":true})"));
  r = Run({"publisher-users", "delete", "a/b"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"path\": \"/v1/publishers/users/a%2Fb\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"action\": \"delete\"")) << r.out;
  svc_.Script("GET", "/v1/publishers/users/a%2Fb/profile", FakeResponse::Json(200, R"({"name":"n"})"));
  ASSERT_EQ(Run({"publisher-users", "profile", "a/b"}).exit_code, 0);
  EXPECT_TRUE(svc_.UnscriptedRequests().empty());
}

TEST_F(EndpointGroupsE2E, PublisherOffersAndReports) {
  // With a page parameter the handler answers a two-element list; without one, a single object.
  // This lets the note below count both shapes.
  svc_.Handle("GET", "/v2/publishers/offers", [](const testing::RecordedRequest& req) {
    if (req.HasParam("page")) return FakeResponse::Json(200, R"([{"id":"p1"},{"id":"p2"}])");
    return FakeResponse::Json(200, R"({"id":"only"})");
  });
  ASSERT_EQ(Run({"publisher-offers"}).exit_code, 0);
  // --per-page 0 and an empty --page both send no query at all.
  ASSERT_EQ(Run({"publisher-offers", "--per-page", "0", "--page", ""}).exit_code, 0);
  ASSERT_EQ(Run({"publisher-offers", "--per-page", "50"}).exit_code, 0);
  auto reqs = svc_.Requests("GET", "/v2/publishers/offers");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[1].query, "");
  EXPECT_EQ(reqs[2].query, "per_page=50");
  EXPECT_EQ(reqs[0].Header("X-S2S-Token"), kS2SToken);

  // An object answer counts as one result, a list by its elements.
  RunResult r = RunOnTerminal({"publisher-offers"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err, "1 results (live)\n");
  r = RunOnTerminal({"publisher-offers", "--page", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err, "2 results (live)\n");
  EXPECT_TRUE(Contains(testing::PlainText(r.screen), "p2")) << r.screen;

  // Report dates travel under their camel-case names; empty values do not.
  svc_.Script("GET", "/v2/publishers/revenue", FakeResponse::Json(200, R"({"rows":[]})"));
  svc_.Script("GET", "/v2/publishers/offers/report", FakeResponse::Json(200, R"({"rows":[]})"));
  // An empty --end-date is dropped, and the start date is sent as startDate.
  ASSERT_EQ(Run({"reports", "app-revenue", "--start-date", "2024-01-01", "--end-date", ""}).exit_code, 0);
  ASSERT_EQ(
      Run({"reports", "app-revenue", "--app-id", "A", "--start-date", "S", "--end-date", "E"}).exit_code, 0);
  ASSERT_EQ(Run({"reports", "publisher-report", "--from", "F", "--to", "T"}).exit_code, 0);
  auto rev = svc_.Requests("GET", "/v2/publishers/revenue");
  ASSERT_EQ(rev.size(), 2u);
  EXPECT_EQ(rev[0].query, "startDate=2024-01-01");
  // app_id stays snake-case while the dates use camel case.
  EXPECT_EQ(rev[1].Param("app_id"), "A");
  EXPECT_EQ(rev[1].Param("startDate"), "S");
  EXPECT_EQ(rev[1].Param("endDate"), "E");
  EXPECT_FALSE(rev[1].HasParam("start_date") || rev[1].HasParam("end_date"));
  auto rep = svc_.Requests("GET", "/v2/publishers/offers/report");
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0].Param("from"), "F");
  EXPECT_EQ(rep[0].Param("to"), "T");

  // The reports group with --json and no subcommand writes a JSON error to stdout that lists the
  // valid subcommands, and ends with status 2.
  r = Run({"reports", "--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(
      r.out,
      "{\"error\":\"subcommand required\",\"valid_subcommands\":[\"app-revenue\",\"publisher-report\"]}\n");
}

TEST_F(EndpointGroupsE2E, UsersCommands) {
  svc_.Script("PATCH", "/v1/client/auth/custom-fields", FakeResponse::Json(200, R"({"id":"cf"})"));
  RunResult r =
      Run({"users", "set-custom-fields", "--user-id", "U", "--body-json", R"({"k":"v"})", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"action\": \"patch\"") && Contains(r.out, "\"resource\": \"users\""))
      << r.out;
  auto cf = svc_.Requests("PATCH", "/v1/client/auth/custom-fields");
  ASSERT_EQ(cf.size(), 1u);
  EXPECT_EQ(cf[0].body, R"({"k":"v"})");
  // The body goes as given, with the user in the header and no query string.
  EXPECT_EQ(cf[0].query, "");
  EXPECT_EQ(cf[0].Header("X-User-Id"), "U");

  // set-legal cannot run without --body-json and ends with status 1.
  r = Run({"users", "set-legal", "--user-id", "U"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: required flag \"body-json\" not set\n");
  r = Run({"users", "update", "--user-id", "U"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: required flag \"username\" not set\n");
  svc_.Script("PATCH", "/v1/client/user", FakeResponse::Json(200, R"({"id":"u"})"));
  ASSERT_EQ(Run({"users", "update", "--user-id", "U", "--username", "N"}).exit_code, 0);
  // An empty --username is left out, which sends an empty object, as upd[1] shows.
  ASSERT_EQ(Run({"users", "update", "--user-id", "U", "--username", ""}).exit_code, 0);
  auto upd = svc_.Requests("PATCH", "/v1/client/user");
  ASSERT_EQ(upd.size(), 2u);
  EXPECT_EQ(upd[0].body, R"({"username":"N"})");
  EXPECT_EQ(upd[1].body, "{}");

  r = Run({"users", "delete-notifications", "--user-id", "U"});  // unscripted: 404
  EXPECT_EQ(r.exit_code, 3) << r.Describe();
  // With --ignore-missing and --json, the 404 is reported as already_deleted with status 0.
  r = Run({"users", "delete-notifications", "--user-id", "U", "--ignore-missing", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "already_deleted")) << r.out;

  // A read answered from the store looks up the last path segment.
  svc_.Script("GET", "/v1/client/redeem-rewards/inventory/brands",
              FakeResponse::Json(200, R"({"brands":["b"]})"));
  ASSERT_EQ(Run({"users", "card-inventory-brands", "--user-id", "U"}).exit_code, 0);
  r = Run({"users", "card-inventory-brands", "--user-id", "U", "--data-source", "local"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"source\": \"local\"") && Contains(r.out, "\"brands\"")) << r.out;
  // The local read sent no second request.
  EXPECT_EQ(svc_.Count("GET", "/v1/client/redeem-rewards/inventory/brands"), 1u);

  r = Run({"users", "--json"});
  EXPECT_EQ(r.exit_code, 2);
  // The JSON error lists the users subcommands; the test checks that these three names appear in
  // this order.
  EXPECT_TRUE(Contains(r.out, "\"balance\",\"card-inventory-brands\",\"create-payout-request\"")) << r.out;
}

}  // namespace
}  // namespace kelvrin
