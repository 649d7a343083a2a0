/*
 * Checks the HTTPS management client against a scripted TLS fake service. Each test scripts
 * answers by method and path, calls GetApp, PatchApp, CreateApp or ManagementCall, and compares
 * the (code, uncertain) pair and the requests the service recorded. The fixture makes a new client
 * per test that trusts the fake service's CA. CutAnswerServer is a bare OpenSSL server that sends
 * an answer whose body ends early.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/onboarding/management.h"
#include "tests/support/fake_service.h"

namespace kelvrin::onboarding {
namespace {

using ::kelvrin::testing::FakeResponse;
using ::kelvrin::testing::FakeService;

// These are the paths Call builds for workspace ws-1 and app app-1, and for the workspace's apps
// collection.
constexpr char kApp[] = "/api/public/v1/workspaces/ws-1/apps/app-1";
constexpr char kApps[] = "/api/public/v1/workspaces/ws-1/apps";

class OnboardManagementClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string key = "test-key-123";
    client_ = NewManagementClient(key, ManagementEndpoint{svc_.base_url(), svc_.ca_file()});
    EXPECT_EQ(key, "") << "the caller's copy of the key is cleared";
  }

  // Returns the code and the uncertain flag. An error without an OperationError payload yields its
  // message and false, so the comparison fails readably; every payload's code must also equal the
  // message.
  static std::pair<std::string, bool> CodeOf(const Error& e) {
    const auto* op = e.As<OperationError>();
    if (op == nullptr) return {"not an operation error: " + e.message(), false};
    EXPECT_EQ(e.message(), op->code);
    return {op->code, op->uncertain};
  }

  std::pair<std::string, bool> GetCode() { return CodeOf(client_->GetApp("ws-1", "app-1").error()); }
  std::pair<std::string, bool> PatchCode() {
    return CodeOf(client_->PatchApp("ws-1", "app-1", {Change{"general.link", nullptr, "https://a.example.com"}}));
  }
  std::pair<std::string, bool> CreateCode() { return CodeOf(client_->CreateApp("ws-1", "x").error()); }

  FakeService svc_{FakeService::Options{.tls = true}};
  std::unique_ptr<Management> client_;
};

TEST_F(OnboardManagementClientTest, StatusCodes) {
  using Outcome = std::pair<std::string, bool>;
  struct Case {
    int status;
    Outcome get, write;
  };
  // GET is never uncertain, and a write is uncertain only for statuses outside the definite five.
  // 300 has no Location and is not a listed redirect, so it maps like 409 and 500.
  const Case cases[] = {
      {401, {"AUTHENTICATION_FAILED", false}, {"AUTHENTICATION_FAILED", false}},
      {403, {"ACCESS_DENIED", false}, {"ACCESS_DENIED", false}},
      {404, {"APP_NOT_FOUND", false}, {"APP_NOT_FOUND", false}},
      {422, {"CONFIGURATION_REJECTED", false}, {"CONFIGURATION_REJECTED", false}},
      {429, {"RATE_LIMITED", false}, {"RATE_LIMITED", false}},
      {500, {"API_REQUEST_FAILED", false}, {"API_REQUEST_FAILED", true}},
      {409, {"API_REQUEST_FAILED", false}, {"API_REQUEST_FAILED", true}},
      {300, {"API_REQUEST_FAILED", false}, {"API_REQUEST_FAILED", true}},
  };
  for (const Case& c : cases) {
    svc_.Script("GET", kApp, FakeResponse::Json(c.status, R"({"error":"x"})"));
    svc_.Script("PATCH", kApp, FakeResponse::Json(c.status, R"({"error":"x"})"));
    svc_.Script("POST", kApps, FakeResponse::Json(c.status, R"({"error":"x"})"));
    EXPECT_EQ(GetCode(), c.get) << c.status;
    EXPECT_EQ(PatchCode(), c.write) << c.status;
    EXPECT_EQ(CreateCode(), c.write) << c.status;
  }
}

TEST_F(OnboardManagementClientTest, RedirectsAndLostAnswers) {
  // The Location names another port, so three recorded requests mean each call sent exactly one.
  FakeResponse redirect = FakeResponse::Text(302, "moved").Header("Location", "https://127.0.0.1:1/");
  svc_.Script("GET", kApp, redirect);
  svc_.Script("PATCH", kApp, redirect);
  svc_.Script("POST", kApps, redirect);
  EXPECT_EQ(GetCode(), std::make_pair(std::string("REQUEST_OUTCOME_UNKNOWN"), false));
  EXPECT_EQ(PatchCode(), std::make_pair(std::string("REQUEST_OUTCOME_UNKNOWN"), true));
  EXPECT_EQ(CreateCode(), std::make_pair(std::string("REQUEST_OUTCOME_UNKNOWN"), true));
  EXPECT_EQ(svc_.Requests().size(), 3u) << "the redirect was not followed";

  // A dropped answer to a create is a lost answer: the outcome is unknown and uncertain.
  svc_.Script("POST", kApps, FakeResponse::Drop());
  EXPECT_EQ(CreateCode(), std::make_pair(std::string("REQUEST_OUTCOME_UNKNOWN"), true));

  // A server the client does not trust gets no request.
  std::string key = "test-key-123";
  // An empty ca_file means the system's authorities, which this test takes as not trusting the
  // fake service. The handshake therefore fails, and the GET reports REQUEST_OUTCOME_UNKNOWN.
  auto untrusting = NewManagementClient(key, ManagementEndpoint{svc_.base_url(), ""});
  EXPECT_EQ(CodeOf(untrusting->GetApp("ws-1", "app-1").error()).first, "REQUEST_OUTCOME_UNKNOWN");
}

TEST_F(OnboardManagementClientTest, RequestFormAndNoProxy) {
  // Both spellings name a proxy; the PATCH below still reaches the service directly because the
  // transport ignores the environment.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  svc_.Script("PATCH", kApp, FakeResponse::Text(204, ""));
  EXPECT_FALSE(client_->PatchApp("ws-1", "app-1",
                                 {Change{"app.features.offers.enabled", false, true},
                                  Change{"general.link", nullptr, "https://a.example.com/<x>"}}));
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  auto reqs = svc_.Requests("PATCH", kApp);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"([{"internalIdentifier":"app.features.offers.enabled","value":true},)"
            R"({"internalIdentifier":"general.link","value":"https://a.example.com/\u003cx\u003e"}])");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "test-key-123");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "kelvrin-onboard/1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  svc_.Script("POST", kApps, FakeResponse::Json(201, R"({"uuid":"app-9","name":"x"})"));
  auto created = client_->CreateApp("ws-1", "New & shiny");
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(*created, "app-9");
  EXPECT_EQ(svc_.Requests("POST", kApps)[0].body, R"({"name":"New \u0026 shiny"})");

  // From here on, every call must fail before sending, which the zero request count at the end
  // confirms.
  svc_.ClearRequests();
  // The tests show that "kvrwk_ws" and "app/1" are both rejected as targets.
  EXPECT_EQ(CodeOf(client_->GetApp("kvrwk_ws", "app-1").error()).first, "INVALID_TARGET");
  EXPECT_EQ(CodeOf(client_->GetApp("ws-1", "app/1").error()).first, "INVALID_TARGET");
  EXPECT_EQ(CodeOf(client_->PatchApp("ws-1", "app-1", {Change{"general.secret", nullptr, true}})).first,
            "FIELD_NOT_ALLOWED");
  // POST with an app and DELETE are outside the three allowed forms.
  EXPECT_EQ(CodeOf(ManagementCall(*client_, "POST", "ws-1", "app-1", nullptr).error()).first,
            "UNSUPPORTED_OPERATION");
  EXPECT_EQ(CodeOf(ManagementCall(*client_, "DELETE", "ws-1", "app-1", nullptr).error()).first,
            "UNSUPPORTED_OPERATION");
  EXPECT_EQ(svc_.Requests().size(), 0u);
}

TEST_F(OnboardManagementClientTest, AnswerSizeLimit) {
  // A JSON text of exactly 1 MiB is read; one byte more is not.
  std::string body = "\"" + std::string(1048576 - 2, 'a') + "\"";
  svc_.Script("POST", kApps, FakeResponse::Json(200, body));
  EXPECT_EQ(CreateCode(), std::make_pair(std::string("CREATE_OUTCOME_UNKNOWN"), true));
  svc_.Script("POST", kApps, FakeResponse::Json(200, body + " "));
  // Too large on a write is uncertain; on the GET below it is not.
  EXPECT_EQ(CreateCode(), std::make_pair(std::string("INVALID_API_RESPONSE"), true));
  svc_.Script("GET", kApp, FakeResponse::Json(200, body + " "));
  EXPECT_EQ(GetCode(), std::make_pair(std::string("INVALID_API_RESPONSE"), false));
  // A uuid of 81 characters fails validID, so the creation outcome is unknown.
  svc_.Script("POST", kApps, FakeResponse::Json(201, R"({"uuid":")" + std::string(81, 'a') + "\"}"));
  EXPECT_EQ(CreateCode(), std::make_pair(std::string("CREATE_OUTCOME_UNKNOWN"), true));
}

TEST_F(OnboardManagementClientTest, ReadingAnApp) {
  struct Case {
    std::string body;
    std::string code;
  };
  // The first case is valid: both "other" entries are skipped. That leaves general.name,
  // general.link as "" and offers enabled as null, the three fields checked below.
  const Case cases[] = {
      {R"({"uuid":"app-1","config":[{"internalIdentifier":"general.name","value":"Shop"},)"
       R"({"internalIdentifier":"other","value":1},{"internalIdentifier":"other","value":2},)"
       R"({"internalIdentifier":"general.link","value":""},)"
       R"({"internalIdentifier":"app.features.offers.enabled","value":null}]})",
       ""},
      {R"({"uuid":"app-2","config":[]})", "INVALID_APP_RESPONSE"},
      {R"({"config":[]})", "INVALID_APP_RESPONSE"},
      {R"([1])", "INVALID_APP_RESPONSE"},
      {R"({"uuid":"app-1","config":{}})", "INVALID_APP_RESPONSE"},
      {R"({"uuid":"app-1","config":[{"internalIdentifier":"general.name","value":"A"},)"
       R"({"internalIdentifier":"general.name","value":"A"}]})",
       "AMBIGUOUS_APP_CONFIGURATION"},
      {R"({"uuid":"app-1","config":[{"internalIdentifier":"general.link","value":"http://x.example.com"}]})",
       "INVALID_CONFIGURATION_VALUE"},
      {R"({"uuid":"app-1","config":[{"internalIdentifier":"general.name","value":"a\u0007b"}]})",
       "INVALID_CONFIGURATION_VALUE"},
      {R"({"uuid":"app-1","config":[{"internalIdentifier":"app.features.surveys.enabled","value":"yes"}]})",
       "INVALID_CONFIGURATION_VALUE"},
  };
  for (const Case& c : cases) {
    svc_.Script("GET", kApp, FakeResponse::Json(200, c.body));
    auto app = client_->GetApp("ws-1", "app-1");
    EXPECT_EQ(app.ok() ? "" : CodeOf(app.error()).first, c.code) << c.body;
    if (app.ok()) {
      EXPECT_EQ(app->id, "app-1");
      EXPECT_EQ(app->fields.size(), 3u);
      EXPECT_EQ(app->fields.at("general.name"), "Shop");
      EXPECT_TRUE(app->fields.at("app.features.offers.enabled").is_null());
    }
  }
}

// One HTTPS answer on 127.0.0.1 whose body breaks off: the headers promise
// more bytes than are sent before the connection closes.
class CutAnswerServer {
 public:
  CutAnswerServer(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    // addr is zeroed, so binding to port 0 lets the system pick a free port, which getsockname
    // reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    // Serve handles one connection and the destructor joins it, so each server must receive
    // exactly one connection or the join blocks in accept.
    thread_ = std::thread([this] { Serve(); });
  }
  ~CutAnswerServer() {
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      // Reads only up to the end of the request headers; any body bytes already read are ignored.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // Content-Length promises 100 bytes but only 16 follow before the close, so the client gets
      // a 200 whose body breaks off.
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
          "Connection: close\r\n\r\n{\"uuid\":\"app-1\"}";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(conn);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(OnboardManagementClientTest, AnswerWhoseBodyBreaksOff) {
  // The request was answered, so the outcome is an unreadable answer, not
  // a lost one; only a write counts as uncertain.
  for (bool write : {true, false}) {
    // A new server is made each round, since each serves one connection. It uses the fake
    // service's certificate, so the client trusting that CA completes the handshake.
    CutAnswerServer server(svc_.cert_file(), svc_.key_file());
    std::string key = "test-key-123";
    auto client = NewManagementClient(key, ManagementEndpoint{server.origin(), svc_.ca_file()});
    Error err = write ? client->CreateApp("ws-1", "x").error() : client->GetApp("ws-1", "app-1").error();
    EXPECT_EQ(CodeOf(err), std::make_pair(std::string("INVALID_API_RESPONSE"), write));
  }
}

}  // namespace
}  // namespace kelvrin::onboarding
