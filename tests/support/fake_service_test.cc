#include "tests/support/fake_service.h"

#include <httplib.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace kelvrin::testing {
namespace {

// A scripted list is served in order, and its last response then repeats: one 503, then 200 for
// the second and third GET, with Json adding Content-Type application/json. Count counts per
// method and path, so POST stays at 0.
TEST(FakeServiceTest, ScriptedQueueThenLastRepeats) {
  FakeService svc;
  svc.Script("GET", "/v1/items",
             {FakeResponse::Json(503, R"({"error":"busy"})").Header("Retry-After", "0"),
              FakeResponse::Json(200, R"({"data":[]})")});
  httplib::Client c("127.0.0.1", svc.port());

  auto r1 = c.Get("/v1/items");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 503);
  EXPECT_EQ(r1->get_header_value("Retry-After"), "0");
  EXPECT_EQ(r1->body, R"({"error":"busy"})");
  for (int i = 0; i < 2; ++i) {
    auto r = c.Get("/v1/items");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"data":[]})");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  }
  EXPECT_EQ(svc.Count("GET", "/v1/items"), 3u);
  EXPECT_EQ(svc.Count("POST", "/v1/items"), 0u);
}

// A route matches on method and path together, so POST /known is unscripted and gets the built-in
// 404 with a JSON error body until SetDefault replaces that answer.
TEST(FakeServiceTest, UnscriptedRoutesAndDefault) {
  FakeService svc;
  svc.Script("GET", "/known", FakeResponse::Text(200, "ok"));
  httplib::Client c("127.0.0.1", svc.port());
  auto r = c.Post("/known", "x", "text/plain");  // same path, other method
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"not found"})");

  svc.SetDefault(FakeResponse::Text(418, "teapot"));
  r = c.Get("/elsewhere");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "teapot");
  ASSERT_TRUE(c.Get("/known"));

  // UnscriptedRequests lists, in arrival order, only the two requests no script matched; the GET
  // /known request is recorded with scripted set.
  auto stray = svc.UnscriptedRequests();
  ASSERT_EQ(stray.size(), 2u);
  EXPECT_EQ(stray[0].method + " " + stray[0].path, "POST /known");
  EXPECT_EQ(stray[1].method + " " + stray[1].path, "GET /elsewhere");
  EXPECT_TRUE(svc.Requests("GET", "/known").at(0).scripted);
}

TEST(FakeServiceTest, RecordsEveryPartOfTheRequest) {
  FakeService svc;
  // The path is recorded exactly as sent, so the script names it still encoded.
  svc.Script("POST", "/v1/a%2Fb", FakeResponse::Json(201, "{}"));
  httplib::Client c("127.0.0.1", svc.port());
  c.set_url_encode(false);  // send the target exactly as written
  httplib::Headers headers = {{"Authorization", "Bearer k"}, {"X-Trace", "1"}};
  // Twelve bytes: the 7-byte JSON, a NUL and "tail". The explicit length keeps the bytes past the
  // NUL, and the recorded body must match all 12.
  std::string body("{\"n\":1}\0tail", 12);
  auto r = c.Post("/v1/a%2Fb?x=1+2&y=%26&flag&x=second", headers, body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);

  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  // Path and query stay raw and only Param decodes them, turning "1+2" into "1 2" and "%26" into
  // "&"; for the repeated x it gives the first value.
  EXPECT_EQ(q.path, "/v1/a%2Fb");
  EXPECT_EQ(q.query, "x=1+2&y=%26&flag&x=second");
  EXPECT_EQ(q.Target(), "/v1/a%2Fb?x=1+2&y=%26&flag&x=second");
  EXPECT_EQ(q.Param("x"), "1 2");
  EXPECT_EQ(q.Param("y"), "&");
  EXPECT_TRUE(q.HasParam("flag"));
  EXPECT_FALSE(q.HasParam("z"));
  // Header lookups ignore case, the Content-Type the client set is recorded, and REMOTE_ADDR is
  // not among the recorded headers.
  EXPECT_EQ(q.Header("authorization"), "Bearer k");
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_FALSE(q.HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(q.body, body);

  svc.ClearRequests();
  EXPECT_TRUE(svc.Requests().empty());
}

TEST(FakeServiceTest, BinaryBodyAndHeaders) {
  FakeService svc;
  std::string bytes;
  // Every byte value from 0 to 255 once, NUL included, so the body must pass through unchanged.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  svc.Script("GET", "/file",
             FakeResponse::Bytes(200, bytes, "application/zip")
                 .Header("Link", "<http://127.0.0.1/file?page=2>; rel=\"next\"")
                 .Header("X-Total-Count", "42"));
  // Bytes with an empty type sends no Content-Type header, which the 204 below checks.
  svc.Script("DELETE", "/thing", FakeResponse::Bytes(204, "", ""));
  // A Header named in other case replaces the Json type instead of adding a second Content-Type.
  svc.Script("GET", "/typed",
             FakeResponse::Json(200, "[]").Header("content-type", "application/x-ndjson"));
  httplib::Client c("127.0.0.1", svc.port());
  auto r = c.Get("/file");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, bytes);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(r->get_header_value("X-Total-Count"), "42");
  EXPECT_EQ(r->get_header_value("Link"), "<http://127.0.0.1/file?page=2>; rel=\"next\"");
  auto typed = c.Get("/typed");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->get_header_value("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(typed->get_header_value_count("Content-Type"), 1u);
  auto d = c.Delete("/thing");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 204);
  EXPECT_FALSE(d->has_header("Content-Type"));
}

TEST(FakeServiceTest, HandlerAnswersFromTheRequest) {
  FakeService svc;
  // The handler runs for each request with the recorded request, so page=7 gives the body
  // {"page":7}.
  svc.Handle("GET", "/pages", [](const RecordedRequest& req) {
    return FakeResponse::Json(200, "{\"page\":" + req.Param("page") + "}");
  });
  httplib::Client c("127.0.0.1", svc.port());
  auto r = c.Get("/pages?page=7");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"page\":7}");
}

TEST(FakeServiceTest, DropClosesWithoutAnswer) {
  FakeService svc;
  // Drop closes the first connection unanswered, so the client gets no response; the dropped
  // request is still counted, giving 2.
  svc.Script("GET", "/flaky", {FakeResponse::Drop(), FakeResponse::Text(200, "back")});
  httplib::Client c("127.0.0.1", svc.port());
  auto r = c.Get("/flaky");
  EXPECT_FALSE(r);
  auto again = c.Get("/flaky");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "back");
  EXPECT_EQ(svc.Count("GET", "/flaky"), 2u);
}

TEST(FakeServiceTest, HeldRequestWaitsForRelease) {
  FakeService svc;
  svc.Script("POST", "/slow", FakeResponse::Text(200, "done").Hold());
  // The client runs on its own thread because a held request blocks until ReleaseHeld.
  auto pending = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", svc.port());
    auto r = c.Post("/slow", "payload", "text/plain");
    return r ? r->body : std::string("no answer");
  });
  ASSERT_TRUE(svc.WaitForHeld(1, kWait));
  // The held request is recorded, body included, before it is answered; wait_for with zero shows
  // the client still has no answer.
  ASSERT_TRUE(svc.WaitForRequests("POST", "/slow", 1, kWait));
  EXPECT_EQ(svc.Requests()[0].body, "payload");
  EXPECT_EQ(svc.HeldCount(), 1u);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  svc.ReleaseHeld();
  EXPECT_EQ(pending.get(), "done");
  EXPECT_EQ(svc.HeldCount(), 0u);
}

TEST(FakeServiceTest, ManyHeldRequestsDoNotStarveOthers) {
  FakeService svc;
  svc.Script("GET", "/held", FakeResponse::Text(200, "held").Hold());
  svc.Script("GET", "/free", FakeResponse::Text(200, "free"));
  constexpr int kHeld = 40;
  std::vector<std::future<std::string>> held;
  for (int i = 0; i < kHeld; ++i) {
    // Each client copies the port instead of capturing svc.
    held.push_back(std::async(std::launch::async, [port = svc.port()] {
      httplib::Client c("127.0.0.1", port);
      auto r = c.Get("/held");
      return r ? r->body : std::string("no answer");
    }));
  }
  // With all 40 held open, a request to another route must still be answered before any of them is
  // released.
  ASSERT_TRUE(svc.WaitForHeld(kHeld, kWait));
  httplib::Client c("127.0.0.1", svc.port());
  auto r = c.Get("/free");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "free");
  svc.ReleaseHeld();
  for (auto& f : held) EXPECT_EQ(f.get(), "held");
}

TEST(FakeServiceTest, StoppingReleasesHeldAndDelayedRequests) {
  std::future<bool> held, delayed;
  {
    // The service is destroyed at the end of this block while one request is held and another
    // waits out a one-hour delay.
    FakeService svc;
    svc.Script("GET", "/held", FakeResponse::Text(200, "x").Hold());
    svc.Script("GET", "/delayed", FakeResponse::Text(200, "x").Delay(std::chrono::hours(1)));
    auto get = [port = svc.port()](std::string path) {
      httplib::Client c("127.0.0.1", port);
      return static_cast<bool>(c.Get(path));
    };
    held = std::async(std::launch::async, get, "/held");
    delayed = std::async(std::launch::async, get, "/delayed");
    ASSERT_TRUE(svc.WaitForHeld(1, kWait));
    ASSERT_TRUE(svc.WaitForRequests(2, kWait));
  }
  // Both clients come back (answered or cut off) instead of hanging.
  held.get();
  delayed.get();
}

TEST(FakeServiceTest, SmallDelayStillAnswers) {
  FakeService svc;
  svc.Script("GET", "/d", FakeResponse::Text(200, "late").Delay(std::chrono::milliseconds(5)));
  httplib::Client c("127.0.0.1", svc.port());
  auto r = c.Get("/d");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
}

TEST(FakeServiceTest, TlsWithGeneratedCertificate) {
  // With tls set, the service serves HTTPS and writes a generated CA to ca_file().
  FakeService svc(FakeService::Options{.tls = true});
  EXPECT_EQ(svc.base_url(), "https://127.0.0.1:" + std::to_string(svc.port()));
  ASSERT_FALSE(svc.ca_file().empty());
  svc.Script("GET", "/secure", FakeResponse::Text(200, "tls ok"));

  // The certificate must verify both for the IP address and for the name localhost.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    httplib::SSLClient c(host, svc.port());
    c.set_ca_cert_path(svc.ca_file().c_str());
    c.enable_server_certificate_verification(true);
    auto r = c.Get("/secure");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->body, "tls ok");
  }

  // Without trusting the CA the certificate is refused.
  httplib::SSLClient untrusting("127.0.0.1", svc.port());
  untrusting.set_ca_cert_path(svc.cert_file().c_str());
  untrusting.enable_server_certificate_verification(true);
  EXPECT_FALSE(untrusting.Get("/secure"));
}

TEST(FakeServiceTest, NoDescriptorsLeak) {
  // Each run opens a service, gets an unscripted 404 and a dropped connection, then destroys
  // everything.
  auto once = [] {
    FakeService svc;
    svc.Script("GET", "/drop", FakeResponse::Drop());
    httplib::Client c("127.0.0.1", svc.port());
    c.Get("/x");
    c.Get("/drop");
  };
  once();
  // The count is taken after one run, so anything opened once per program is not counted; five
  // more runs must then leave it unchanged.
  size_t before = OpenDescriptors().size();
  for (int i = 0; i < 5; ++i) once();
  EXPECT_EQ(OpenDescriptors().size(), before);
}

TEST(FakeServiceTest, PlainBaseUrl) {
  FakeService svc;
  EXPECT_EQ(svc.base_url(), "http://127.0.0.1:" + std::to_string(svc.port()));
  // url() appends the target, query included, to base_url(); without TLS there is no CA file.
  EXPECT_EQ(svc.url("/v1/x?a=1"), svc.base_url() + "/v1/x?a=1");
  EXPECT_TRUE(svc.ca_file().empty());
}

}  // namespace
}  // namespace kelvrin::testing
