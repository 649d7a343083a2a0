/*
 * Sends the management requests over HTTPS and turns every failure into an OperationError whose
 * message is its code. The public methods build a JSON body and pass it to Call, which checks the
 * IDs and the method-target pairing, sends one request without following a redirect, and marks
 * failures uncertain only for a POST or PATCH. GetApp then requires the answer to name the
 * requested app and keeps only allowed configuration entries with checked values. CreateApp
 * returns the new app's ID, and PatchApp refuses disallowed fields before sending. The key lives
 * in the client and is wiped when the client is destroyed.
 */
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/client/http.h"
#include "internal/cliutil/context.h"
#include "internal/jsontext/json.h"
#include "internal/onboarding/management.h"
#include "internal/onboarding/validate.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::onboarding {

// explicit_bzero: the compiler may not drop a clear of memory about to be freed.
void Wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

Error MakeOperationError(std::string_view code, bool uncertain) {
  auto payload = std::make_shared<OperationError>();
  payload->code = std::string(code);
  payload->uncertain = uncertain;
  // The message repeats the code, so a caller reading only the message sees the same text as the
  // payload's code.
  return Error::WithPayload(std::string(code), payload);
}

namespace {

constexpr std::chrono::seconds kTotalTimeout{25};
// Cap on the answer body: the tests show that a body of exactly 1048576 bytes is read and that one
// byte more comes back too large.
constexpr size_t kMaxAnswerBytes = 1048576;

// Every other status, such as 300, 409 or 500, maps to API_REQUEST_FAILED.
std::string_view CodeForStatus(int status) {
  switch (status) {
    case 401: return "AUTHENTICATION_FAILED";
    case 403: return "ACCESS_DENIED";
    case 404: return "APP_NOT_FOUND";
    case 422: return "CONFIGURATION_REJECTED";
    case 429: return "RATE_LIMITED";
    default: return "API_REQUEST_FAILED";
  }
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The transport of one management client: its own connections, the CA
// file of the endpoint or the system's, no proxy and nothing else of the
// environment, https only, 10 seconds to connect (TLS handshake included)
// and 15 for the answer's headers.
std::shared_ptr<client::Transport> ManagementTransport(const ManagementEndpoint& endpoint) {
  client::TransportOptions options;
  options.ca_file = endpoint.ca_file;
  // Proxy variables such as https_proxy are then not consulted.
  options.ignore_environment = true;
  options.https_only = true;
  options.connect_timeout = std::chrono::seconds(10);
  options.header_timeout = std::chrono::seconds(15);
  return client::NewCurlTransport(std::move(options));
}

class ManagementClient : public Management {
 public:
  ManagementClient(std::string& key, ManagementEndpoint endpoint)
      : key_(std::move(key)), endpoint_(std::move(endpoint)), transport_(ManagementTransport(endpoint_)) {
    // The caller's string was moved from; wiping it leaves it empty whatever the move left behind.
    Wipe(key);
    static std::once_flag once;
    std::call_once(once, [] {
      // The TLS layer would otherwise log session secrets to the file this
      // variable names, which would expose the key on the wire.
      unsetenv("SSLKEYLOGFILE");
    });
  }

  // Dropping the transport closes its idle connections.
  ~ManagementClient() override { Wipe(key_); }

  Result<std::string> Call(std::string_view method, std::string_view workspace_id,
                           std::string_view app_id, const Value* body) {
    // An empty app_id means the apps collection, so only a non-empty app_id is checked.
    if (!validID(workspace_id) || (!app_id.empty() && !validID(app_id))) {
      return MakeOperationError("INVALID_TARGET", false);
    }
    bool with_app = !app_id.empty();
    // Only three forms are allowed: POST to the collection, and GET or PATCH on one app. A POST
    // with an app ID, for example, fails here before any request is sent.
    if (!((method == "POST" && !with_app) || (method == "GET" && with_app) ||
          (method == "PATCH" && with_app))) {
      return MakeOperationError("UNSUPPORTED_OPERATION", false);
    }
    // A GET changes nothing, so none of its failures below is marked uncertain.
    bool is_get = method == "GET";
    std::string url = endpoint_.origin + "/api/public/v1/workspaces/" +
                      textfmt::PathEscape(workspace_id) + "/apps";
    if (with_app) {
      url.push_back('/');
      url.append(textfmt::PathEscape(app_id));
    }
    std::string payload;
    if (body != nullptr) {
      try {
        payload = jsontext::Encode(*body);
      } catch (...) {
        // This fails before anything is sent, so nothing on the service can have changed.
        return MakeOperationError("INVALID_REQUEST", false);
      }
    }
    client::HttpRequest req;
    req.method = std::string(method);
    req.url = std::move(url);
    req.headers.Set("X-Api-Key", key_);
    req.headers.Set("Accept", "application/json");
    req.headers.Set("User-Agent", "kelvrin-onboard/1");
    if (body != nullptr) {
      req.headers.Set("Content-Type", "application/json");
      req.body = std::move(payload);
    }
    req.secret_headers = true;
    req.skip_error_body = true;  // error answers are not read
    // One hop, no redirect followed: a redirect is an answer this client
    // may not use.
    auto resp = transport_->RoundTrip(req, cliutil::Context::Background(), kTotalTimeout, kMaxAnswerBytes);
    // This runs before any of the returns below, so the headers are cleared on every path.
    req.headers.Wipe();  // one of them is the key
    if (!resp.ok()) {
      // Nothing could be sent without libcurl: the request was not built.
      if (resp.error().Is(client::ErrCurlUnavailable())) return MakeOperationError("INVALID_REQUEST", false);
      // The request may have reached the service, so a failed write counts as uncertain.
      return MakeOperationError("REQUEST_OUTCOME_UNKNOWN", !is_get);
    }
    int status = resp->status;
    bool success = status >= 200 && status <= 299;
    // Only an answer whose headers all arrived was given.
    if (!resp->headers_complete || status == 0) return MakeOperationError("REQUEST_OUTCOME_UNKNOWN", !is_get);
    // A failing status whose body broke off still maps by status below, since error bodies are not
    // used.
    if (resp->read_error && success) {
      // The answer came, but its body could not be read in full.
      return MakeOperationError("INVALID_API_RESPONSE", !is_get);
    }
    // A 3xx answer without Location, or a status IsRedirect does not list, falls through to the
    // status table.
    if (IsRedirect(status) && resp->headers.Has("Location")) {
      // Redirects are refused: the request got no answer it may use.
      return MakeOperationError("REQUEST_OUTCOME_UNKNOWN", !is_get);
    }
    if (success) {
      // Only a successful answer is refused for its size; an oversize error answer still maps by
      // status.
      if (resp->too_large) return MakeOperationError("INVALID_API_RESPONSE", !is_get);
      return std::move(resp->body);
    }
    // These statuses are taken to mean the service did not apply the request, so even writes get
    // uncertain false. A PATCH answered 404 gives APP_NOT_FOUND and is certain, while one answered
    // 500 gives API_REQUEST_FAILED and is uncertain.
    bool definite = status == 401 || status == 403 || status == 404 || status == 422 ||
                    status == 429;
    return MakeOperationError(CodeForStatus(status), !is_get && !definite);
  }

  Result<AppConfig> GetApp(std::string_view workspace_id, std::string_view app_id) override {
    auto answer = Call("GET", workspace_id, app_id, nullptr);
    if (!answer.ok()) return answer.error();
    auto decoded = jsontext::Decode(*answer);
    // Every problem with the answer's shape shares this code, and it is never uncertain.
    auto invalid = [] { return MakeOperationError("INVALID_APP_RESPONSE", false); };
    if (!decoded.ok() || !decoded->is_object()) return invalid();
    const jsontext::Json& doc = *decoded;
    auto uuid = doc.find("uuid");
    // The answer must name the requested app: a uuid of "app-2" in answer to a request for "app-1"
    // is rejected.
    if (uuid == doc.end() || !uuid->is_string() || uuid->get<std::string>() != app_id) {
      return invalid();
    }
    AppConfig app;
    app.id = std::string(app_id);
    auto config = doc.find("config");
    // A missing or null config gives an app with no fields.
    if (config != doc.end() && !config->is_null()) {
      if (!config->is_array()) return invalid();
      for (const auto& entry : *config) {
        if (entry.is_null()) continue;
        if (!entry.is_object()) return invalid();
        std::string identifier;
        auto id = entry.find("internalIdentifier");
        // An absent or null identifier is checked as the empty string.
        if (id != entry.end() && !id->is_null()) {
          if (!id->is_string()) return invalid();
          identifier = id->get<std::string>();
        }
        // Entries outside the allowed set are skipped before the duplicate check. Two "other"
        // entries therefore pass, while an allowed identifier seen twice is ambiguous.
        if (!AllowedIdentifier(identifier)) continue;
        if (app.fields.count(identifier) != 0) {
          return MakeOperationError("AMBIGUOUS_APP_CONFIGURATION", false);
        }
        // An entry without "value" keeps null, and numbers, arrays and objects are rejected below.
        Value value = nullptr;
        auto v = entry.find("value");
        if (v != entry.end()) {
          if (v->is_string()) {
            value = v->get<std::string>();
          } else if (v->is_boolean()) {
            value = v->get<bool>();
          } else if (!v->is_null()) {
            return MakeOperationError("INVALID_CONFIGURATION_VALUE", false);
          }
        }
        bool valid = true;
        if (identifier == "general.link") {
          valid = value.is_null() || (value.is_string() && (value.get_ref<const std::string&>().empty() ||
                                                            PublicURL(value.get_ref<const std::string&>())));
        } else if (identifier == "general.name") {
          // general.name must pass safeText with a limit of 100; the tests show a BEL character
          // rejected.
          valid = value.is_null() ||
                  (value.is_string() && safeText(value.get_ref<const std::string&>(), 100));
        } else {
          // Every other allowed identifier must hold a boolean or null.
          valid = value.is_null() || value.is_boolean();
        }
        if (!valid) return MakeOperationError("INVALID_CONFIGURATION_VALUE", false);
        app.fields[identifier] = std::move(value);
      }
    }
    return app;
  }

  Result<std::string> CreateApp(std::string_view workspace_id, std::string_view name) override {
    Value body = Value::object();
    body["name"] = std::string(name);
    auto answer = Call("POST", workspace_id, "", &body);
    if (!answer.ok()) return answer.error();
    auto decoded = jsontext::Decode(*answer);
    if (decoded.ok() && decoded->is_object()) {
      auto uuid = decoded->find("uuid");
      if (uuid != decoded->end() && uuid->is_string() && validID(uuid->get<std::string>())) {
        return uuid->get<std::string>();
      }
    }
    // A 2xx answer without a usable uuid may still mean the app was created, hence uncertain. The
    // tests reach this line with a JSON string answer and with an 81-character uuid.
    return MakeOperationError("CREATE_OUTCOME_UNKNOWN", true);
  }

  Error PatchApp(std::string_view workspace_id, std::string_view app_id,
                 const std::vector<Change>& changes) override {
    // All entries are checked first, so a single disallowed field anywhere means nothing is sent.
    for (const Change& c : changes) {
      if (!AllowedIdentifier(c.internal_identifier)) {
        return MakeOperationError("FIELD_NOT_ALLOWED", false);
      }
    }
    Value body = Value::array();
    for (const Change& c : changes) {
      Value entry = Value::object();
      entry["internalIdentifier"] = c.internal_identifier;
      // Only c.after is sent for each entry.
      entry["value"] = c.after;
      body.push_back(std::move(entry));
    }
    return Call("PATCH", workspace_id, app_id, &body).error();
  }

 private:
  std::string key_;
  ManagementEndpoint endpoint_;
  std::shared_ptr<client::Transport> transport_;
};

}  // namespace

std::unique_ptr<Management> NewManagementClient(std::string& key,
                                                const ManagementEndpoint& endpoint) {
  return std::make_unique<ManagementClient>(key, endpoint);
}

Result<std::string> ManagementCall(Management& client, std::string_view method,
                                   std::string_view workspace_id, std::string_view app_id,
                                   const Value* body) {
  // Only the HTTPS client has Call; any other Management gets UNSUPPORTED_OPERATION without a
  // request being sent.
  auto* c = dynamic_cast<ManagementClient*>(&client);
  if (c == nullptr) return MakeOperationError("UNSUPPORTED_OPERATION", false);
  return c->Call(method, workspace_id, app_id, body);
}

}  // namespace kelvrin::onboarding
