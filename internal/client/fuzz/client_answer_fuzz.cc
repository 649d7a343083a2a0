// Fuzz target of the client's handling of whole answers: one request of a
// chosen method and tier, answered by a fake transport with the statuses,
// headers (Location, Retry-After, Content-Type, ...) and bodies of the
// input, redirects and retries included. Properties:
//  - a credential goes only where the tier's base URL points: no request to
//    another scheme or host carries a credential in a header or its URL;
//  - every wait before a retry is above 0 and at most 60 s;
//  - no error message shows a credential in clear;
//  - the client stops: a bounded number of round trips per request.
//
// Input: parts separated by a line "--". The first part is the request,
// "METHOD TIER PATH" (TIER one of client, management, s2s, none). Each
// further part is one answer: its status on the first line (anything that
// is not a number is a failure of the network), then header lines
// "Name: value", an empty line and the body. When the answers run out the
// network fails.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/client/client.h"
#include "internal/cliutil/verify.h"
#include "tests/fuzz/require.h"

namespace {

using namespace kelvrin;
using fuzz::Require;

constexpr const char* kSecrets[] = {"app-token-S3cr3tA", "mgmt-key-S3cr3tB", "s2s-token-S3cr3tC",
                                    "legacy-S3cr3tD"};
constexpr const char* kClientBase = "http://127.0.0.1:8080/api";
constexpr const char* kManagementBase = "http://127.0.0.1:8081";
constexpr const char* kS2SBase = "http://localhost:8082";
constexpr int kMaxRoundTrips = 64;

std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
}

bool HasSecret(std::string_view text) {
  for (const char* s : kSecrets) {
    if (text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

class ScriptedTransport : public client::Transport {
 public:
  ScriptedTransport(std::vector<std::string_view> answers, std::string base)
      : answers_(std::move(answers)), base_(std::move(base)) {}

  Result<client::HttpResponse> RoundTrip(const client::HttpRequest& req, const cliutil::Context&,
                                         std::chrono::nanoseconds, size_t max_body) override {
    Require(++trips_ <= kMaxRoundTrips, "the client stops after a bounded number of round trips");
    cliutil::URLParts to, home;
    bool same = cliutil::ParseURL(req.url, &to) && cliutil::ParseURL(base_, &home) &&
                to.scheme == home.scheme && strings::EqualFold(to.host, home.host);
    if (!same) {
      Require(!HasSecret(req.url), "no credential in the URL of another origin");
      for (const auto& [name, value] : req.headers.items()) {
        Require(!HasSecret(value), "no credential sent to another origin");
      }
    }
    if (next_ >= answers_.size()) return Error("connection refused");
    std::string_view answer = answers_[next_++];
    size_t eol = answer.find('\n');
    std::string_view status_text = answer.substr(0, eol);
    int status = 0;
    for (char c : status_text) {
      if (c < '0' || c > '9' || status > 999) return Error("connection reset by peer");
      status = status * 10 + (c - '0');
    }
    if (status_text.empty()) return Error("connection reset by peer");
    client::HttpResponse resp;
    resp.status = status;
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : answer.substr(eol + 1);
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      resp.headers.Add(strings::TrimSpace(line.substr(0, colon)),
                       strings::TrimSpace(line.substr(colon + 1)));
    }
    resp.body = std::string(rest);
    if (resp.body.size() > max_body) {
      resp.body.resize(max_body + 1);
      resp.too_large = true;
    }
    return resp;
  }

 private:
  std::vector<std::string_view> answers_;
  std::string base_;
  size_t next_ = 0;
  int trips_ = 0;
};

// The client's environment: the tiers' bases and a private home folder.
const base::Environment& Env() {
  static const base::Environment env{{"KELVRIN_MANAGEMENT_BASE_URL", kManagementBase},
                                     {"KELVRIN_S2S_BASE_URL", kS2SBase},
                                     {"HOME", fuzz::PrivateFolder("client_answer")}};
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts = Split(input, "\n--\n");
  std::vector<std::string_view> words = Split(parts[0], " ");
  std::string method(words[0]);
  const std::string tier = words.size() > 1 ? std::string(words[1]) : "client";
  std::string path = words.size() > 2 ? std::string(words[2]) : "/v1/x";
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" &&
      method != "DELETE") {
    method = "GET";
  }
  const char* base = tier == "management" ? kManagementBase : tier == "s2s" ? kS2SBase : kClientBase;

  auto cfg = std::make_shared<config::Config>();
  cfg->BaseURL = kClientBase;
  cfg->KelvrinAppToken = kSecrets[0];
  cfg->KelvrinAPIKey = kSecrets[1];
  cfg->KelvrinS2SToken = kSecrets[2];
  cfg->AuthHeaderVal = kSecrets[3];
  client::Client c = client::New(cfg, Env(), std::chrono::seconds(30), 0);
  std::ostringstream err;
  c.Stderr = &err;
  c.NoCache = true;
  c.SetCacheDir(fuzz::PrivateFolder("client_answer") + "/http");
  c.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); };
  c.Sleep = [](const cliutil::Context& ctx, std::chrono::nanoseconds wait) {
    Require(wait > std::chrono::nanoseconds::zero(), "a wait before a retry is above 0");
    Require(wait <= std::chrono::seconds(60), "a wait before a retry is at most 60 s");
    return ctx.Err();
  };
  auto http = std::make_shared<client::HttpClient>(*c.HTTPClient);
  http->transport = std::make_shared<ScriptedTransport>(
      std::vector<std::string_view>(parts.begin() + 1, parts.end()), base);
  c.HTTPClient = http;
  client::Client bound = tier == "none" ? c : c.WithTier(tier);

  const cliutil::Context& ctx = cliutil::Context::Background();
  client::Request request{.method = method, .path = path, .use_cached = false};
  if (method != "GET") request.body = client::Body::Raw(R"({"name":"x"})");
  Error failure = bound.Do(ctx, request).err;
  if (failure) Require(!HasSecret(failure.message()), "no credential in an error message");
  Require(!HasSecret(err.str()), "no credential in the progress lines");
  return 0;
}
