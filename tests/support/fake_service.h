// A fake of the remote service for tests: an HTTP (or HTTPS) server on
// 127.0.0.1 with an ephemeral port, answering scripted responses and
// recording every request it gets.
//
//   kelvrin::testing::FakeService svc;
//   svc.Script("GET", "/v1/offers", {FakeResponse::Json(503, "{}").Header("Retry-After", "0"),
//                                    FakeResponse::Json(200, R"({"data":[]})")});
//   ... run the program against svc.base_url() ...
//   auto reqs = svc.Requests("GET", "/v1/offers");
//   ASSERT_EQ(reqs.size(), 2u);
//   EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer k");
//
// Unscripted routes answer 404 with a small JSON body (see SetDefault).
// Responses run on the server's worker threads; everything here is
// thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvrin::testing {

struct FakeResponse {
  int status = 200;
  // Sent as given, in order (Retry-After, Link, X-Total-Count, ...). A
  // Content-Type here takes the place of content_type.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Any bytes.
  std::string body{};
  // Content-Type of the body; not sent when empty.
  std::string content_type = "application/json";
  // Waits this long before answering (interrupted when the service stops).
  std::chrono::milliseconds delay{0};
  // Closes the connection without answering.
  bool drop = false;
  // Waits before answering until the test calls ReleaseHeld (or the service
  // stops). See FakeService::WaitForHeld.
  bool hold = false;

  static FakeResponse Json(int status, std::string body);
  static FakeResponse Text(int status, std::string body);  // text/plain; charset=utf-8
  static FakeResponse Bytes(int status, std::string body,
                            std::string content_type = "application/octet-stream");
  static FakeResponse Drop();
  // Chainable additions.
  FakeResponse& Header(std::string name, std::string value);
  FakeResponse& Delay(std::chrono::milliseconds d);
  FakeResponse& Hold();
};

struct RecordedRequest {
  std::string method;
  // The path as sent (still percent-encoded), without the query.
  std::string path;
  // The raw query after '?' ("" when none).
  std::string query;
  // Every header as received (names as sent; order by name, case-insensitive).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whether a scripted route answered it (false: the default answer).
  bool scripted = false;

  // The first header of this name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first query parameter of this name, percent-decoded, or "".
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
  // path + ("?" + query when there is one).
  std::string Target() const;
};

class FakeService {
 public:
  struct Options {
    // Serve HTTPS with a certificate for 127.0.0.1 and localhost, signed by a
    // throw-away CA made when the service starts (see ca_file()).
    bool tls = false;
    // Requests one connection may carry before the server closes it; 0:
    // the server library's default (5).
    size_t keep_alive_max_requests = 0;
    // How long the server keeps a connection that carries no request open.
    // Short by default; a test that counts connections gives it far more
    // than any pause of a loaded machine between two requests, so that each
    // connection it counts is one the client chose to open.
    std::chrono::seconds keep_alive_idle{1};
  };

  // Starts listening on 127.0.0.1 at once. Aborts the test program with a
  // message when that is impossible.
  FakeService();
  explicit FakeService(Options options);
  // Stops the server: releases held requests, cuts open connections and
  // waits for the worker threads.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  // The same, before the service goes: its port then refuses connections,
  // and base_url() still names it. Only the first call does anything.
  void Stop();

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  int port() const;
  // base_url() + path_and_query.
  std::string url(std::string_view path_and_query) const;
  // TLS only: PEM files of the CA to trust, the server certificate and its
  // key. "" without TLS.
  const std::string& ca_file() const;
  const std::string& cert_file() const;
  const std::string& key_file() const;

  // `method path` (exact, raw path without query) answers `response`
  // every time. Replaces an earlier script of the same route.
  void Script(std::string method, std::string path, FakeResponse response);
  // Answers these in order; the last one repeats once the others are used.
  void Script(std::string method, std::string path, std::vector<FakeResponse> responses);
  // Answers from a function of the request (pages by query, echoing, ...).
  // Runs on a server thread.
  void Handle(std::string method, std::string path,
              std::function<FakeResponse(const RecordedRequest&)> handler);
  // The answer to unscripted routes (404 {"error":"not found"} at first).
  void SetDefault(FakeResponse response);

  // Requests in the order they arrived (recorded before any answer or
  // delay), all of them or those of one route.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  // Requests no route was scripted for (a quick check for wrong paths).
  std::vector<RecordedRequest> UnscriptedRequests() const;
  size_t Count(std::string_view method, std::string_view path) const;
  // Connections accepted so far.
  size_t Connections() const;
  void ClearRequests();
  // Waits until at least `n` requests have arrived in total / for a route.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout);
  bool WaitForRequests(std::string_view method, std::string_view path, size_t n,
                       std::chrono::milliseconds timeout);

  // Held requests: how many are waiting now, wait until `n` are, release
  // all that wait (each then gets its response).
  size_t HeldCount() const;
  bool WaitForHeld(size_t n, std::chrono::milliseconds timeout);
  void ReleaseHeld();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvrin::testing
