// The fixtures used together the way end-to-end tests use them, with curl
// standing in for our programs.
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/fake_service.h"
#include "tests/support/process.h"

namespace kelvrin::testing {
namespace {

const std::string kCurl = "/usr/bin/curl";

class TogetherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running, so every test here is skipped rather
    // than failed when curl is not executable at that path.
    if (::access(kCurl.c_str(), X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  }
  Sandbox sb_;
};

TEST_F(TogetherTest, ProgramKilledWhileItsRequestIsHeld) {
  FakeService svc;
  svc.Script("POST", "/v1/sync", FakeResponse::Json(200, "{}").Hold());
  auto p = sb_.Start(kCurl, {"-sS", "-d", "x=1", svc.base_url() + "/v1/sync"});
  // Waiting until one request is held makes sure the service has read the body; without it
  // Requests could still be empty and at(0) would throw.
  ASSERT_TRUE(svc.WaitForHeld(1, kWait));
  EXPECT_EQ(svc.Requests("POST", "/v1/sync").at(0).body, "x=1");
  p.Kill();
  // Wait must follow Kill so the result reports the signal that ended curl rather than a normal
  // exit.
  auto r = p.Wait();
  EXPECT_EQ(r.signal, SIGKILL) << r.Describe();
  svc.ReleaseHeld();  // answering a client that is gone is harmless
}

TEST_F(TogetherTest, BusyAnswerThenSuccess) {
  FakeService svc;
  // The two responses are served in turn: the first GET gets the 503, the second the 200.
  svc.Script("GET", "/v1/items",
             {FakeResponse::Json(503, "{}").Header("Retry-After", "0"),
              FakeResponse::Json(200, R"({"ok":true})").Header("X-Total-Count", "1")});
  // "-D -" writes the status line and headers to standard output, so out holds "HTTP/1.1 503" and
  // "Retry-After: 0" as well as the body.
  auto first = sb_.Run(kCurl, {"-sS", "-D", "-", svc.base_url() + "/v1/items?limit=5"});
  EXPECT_NE(first.out.find("HTTP/1.1 503"), std::string::npos) << first.Describe();
  EXPECT_NE(first.out.find("Retry-After: 0"), std::string::npos) << first.Describe();
  auto r = sb_.Run(kCurl, {"-sS", "-D", "-", svc.base_url() + "/v1/items?limit=5"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.out.find("X-Total-Count: 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"({"ok":true})"), std::string::npos) << r.out;
  auto reqs = svc.Requests("GET", "/v1/items");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Param("limit"), "5");
  // rfind with position 0 returns 0 only when the header starts with "curl/".
  EXPECT_EQ(reqs[1].Header("User-Agent").rfind("curl/", 0), 0u);
}

TEST_F(TogetherTest, DroppedConnectionIsAnEmptyReply) {
  FakeService svc;
  svc.Script("GET", "/gone", FakeResponse::Drop());
  auto r = sb_.Run(kCurl, {"-sS", svc.base_url() + "/gone"});
  EXPECT_EQ(r.exit_code, 52) << r.Describe();  // curl: empty reply from server
}

TEST_F(TogetherTest, TlsTrustedThroughCaFile) {
  FakeService svc(FakeService::Options{.tls = true});
  svc.Script("GET", "/hello", FakeResponse::Text(200, "hi over tls"));
  // Both a numeric address and a host name must validate against the same CA file.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    std::string url = "https://" + host + ":" + std::to_string(svc.port()) + "/hello";
    auto r = sb_.Run(kCurl, {"-sS", "--cacert", svc.ca_file(), url});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.out, "hi over tls");
  }
  // Not trusted by default (curl 60 = peer certificate cannot be authenticated).
  auto r = sb_.Run(kCurl, {"-sS", svc.base_url() + "/hello"});
  EXPECT_EQ(r.exit_code, 60) << r.Describe();
}

}  // namespace
}  // namespace kelvrin::testing
