// The updater's GET against a fake service on 127.0.0.1: its own redirect
// rules on top of the client's transport, and the body sink.
#include "internal/selfupdate/fetch.h"

#include <gtest/gtest.h>

#include "tests/support/fake_service.h"

namespace kelvrin::selfupdate {
namespace {

using testing::FakeResponse;
using testing::FakeService;

TEST(Fetch, FollowsRedirectsByTheUpdatersRules) {
  FakeService svc;
  const std::string base = svc.base_url();
  // /loop redirects to itself; with max_redirects 2 the server sees three requests before the next
  // hop is refused.
  svc.Script("GET", "/loop", FakeResponse::Text(302, "").Header("Location", "/loop"));
  // The 301's own body "hop page" is dropped and never reaches the sink, so the sink holds only
  // the 200's bytes.
  svc.Script("GET", "/hop", FakeResponse::Text(301, "hop page").Header("Location", "/asset"));
  svc.Script("GET", "/asset", FakeResponse::Bytes(200, "ASSET"));
  // The hop to plain HTTP on a host that is not loopback is refused by CheckTransportURL before it
  // is requested.
  svc.Script("GET", "/plain", FakeResponse::Text(302, "").Header("Location", "http://example.com/asset"));
  svc.Script("GET", "/gone", FakeResponse::Text(404, "no"));

  std::string body;
  FetchOptions opts;
  opts.max_redirects = 2;
  opts.sink = [&](std::string_view piece) {
    body.append(piece);
    return Error();
  };
  auto ok = Fetch(base + "/hop", opts);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->status_line, "200 OK");
  EXPECT_EQ(ok->final_url, base + "/asset");
  EXPECT_EQ(body, "ASSET");

  body.clear();
  // An answer other than 200 comes back as a result rather than an error, and its body never
  // reaches the sink.
  auto gone = Fetch(base + "/gone", opts);
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  EXPECT_EQ(gone->status_line, "404 Not Found");
  EXPECT_EQ(body, "");

  struct Case {
    std::string path;
    std::string error;
  };
  const Case refused[] = {
      {"/loop", "Get \"" + base + "/loop\": stopped after 2 redirects"},
      {"/plain", "refusing plain HTTP to example.com (only loopback hosts may use http)"},
  };
  for (const Case& c : refused) {
    auto r = Fetch(base + c.path, opts);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(svc.Count("GET", "/loop"), 3u);  // the first request and two redirects
  EXPECT_EQ(svc.Requests("GET", "/asset").at(0).Header("User-Agent").rfind("kelvrin/", 0), 0u);

  // The sink's error is not a TransportError, so Fetch returns it as it is, without the "Get
  // <url>:" wrapping.
  opts.sink = [](std::string_view) { return Error("disk full"); };
  auto full = Fetch(base + "/asset", opts);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "disk full");
}

}  // namespace
}  // namespace kelvrin::selfupdate
