#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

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
  return Error::WithPayload(std::string(code), payload);
}

namespace {

constexpr long kTotalTimeoutMs = 25000;
constexpr long kConnectTimeoutMs = 10000;  // connection and TLS handshake
constexpr curl_off_t kHeaderTimeoutMs = 15000;
constexpr size_t kMaxAnswerBytes = 1048576;

// The state of one transfer, seen by curl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  bool too_large = false;
  bool refused_body = false;  // an error answer: its body is not read
  bool got_headers = false;
  // The headers of a final (non-1xx) answer arrived in full: the request
  // was answered, whatever happens to its body.
  bool answered = false;
  bool has_location = false;
  bool header_timeout = false;
  std::chrono::steady_clock::time_point start;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->got_headers = true;
  std::string_view line(data, n);
  if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) t->has_location = true;
  if (line.rfind("HTTP/", 0) == 0) t->has_location = false;  // a new response begins
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) t->answered = true;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    t->refused_body = true;
    return 0;  // error answers are not read
  }
  if (t->body.size() + n > kMaxAnswerBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->got_headers) return 0;
  // The header limit counts from the moment the connection was ready.
  curl_off_t ready_us = 0;
  if (curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &ready_us) != CURLE_OK ||
      ready_us <= 0) {
    return 0;
  }
  auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - t->start)
                        .count();
  if (elapsed_us - ready_us > kHeaderTimeoutMs * 1000) {
    t->header_timeout = true;
    return 1;
  }
  return 0;
}

// Frees request headers, clearing them first: one of them holds the key.
void FreeHeaders(curl_slist* headers) {
  for (curl_slist* h = headers; h != nullptr; h = h->next) {
    if (h->data) explicit_bzero(h->data, strlen(h->data));
  }
  curl_slist_free_all(headers);
}

std::string_view CodeForStatus(long status) {
  switch (status) {
    case 401: return "AUTHENTICATION_FAILED";
    case 403: return "ACCESS_DENIED";
    case 404: return "APP_NOT_FOUND";
    case 422: return "CONFIGURATION_REJECTED";
    case 429: return "RATE_LIMITED";
    default: return "API_REQUEST_FAILED";
  }
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class ManagementClient : public Management {
 public:
  ManagementClient(std::string& key, ManagementEndpoint endpoint)
      : key_(std::move(key)), endpoint_(std::move(endpoint)) {
    Wipe(key);
    static std::once_flag init;
    std::call_once(init, [] {
      // The TLS layer would otherwise log session secrets to the file this
      // variable names, which would expose the key on the wire.
      unsetenv("SSLKEYLOGFILE");
      curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    curl_ = curl_easy_init();
  }

  ~ManagementClient() override {
    Wipe(key_);
    if (curl_) curl_easy_cleanup(curl_);  // closes idle connections
  }

  Result<std::string> Call(std::string_view method, std::string_view workspace_id,
                           std::string_view app_id, const Value* body) {
    if (!validID(workspace_id) || (!app_id.empty() && !validID(app_id))) {
      return MakeOperationError("INVALID_TARGET", false);
    }
    bool with_app = !app_id.empty();
    if (!((method == "POST" && !with_app) || (method == "GET" && with_app) ||
          (method == "PATCH" && with_app))) {
      return MakeOperationError("UNSUPPORTED_OPERATION", false);
    }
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
        return MakeOperationError("INVALID_REQUEST", false);
      }
    }
    if (curl_ == nullptr) return MakeOperationError("INVALID_REQUEST", false);

    curl_easy_reset(curl_);
    Transfer t;
    t.curl = curl_;
    std::string key_header = "X-Api-Key: " + key_;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, key_header.c_str());
    Wipe(key_header);
    headers = curl_slist_append(headers, "Accept: application/json");
    headers = curl_slist_append(headers, "User-Agent: kelvrin-onboard/1");
    headers = curl_slist_append(headers, "Expect:");
    if (body != nullptr) headers = curl_slist_append(headers, "Content-Type: application/json");

    std::string method_text(method);
    bool ok = curl_easy_setopt(curl_, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method_text.c_str()) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_PROXY, "") == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*") == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, OnProgress) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    if (ok && !endpoint_.ca_file.empty()) {
      ok = curl_easy_setopt(curl_, CURLOPT_CAINFO, endpoint_.ca_file.c_str()) == CURLE_OK;
    }
    if (ok && body != nullptr) {
      ok = curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, payload.c_str()) == CURLE_OK &&
           curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                            static_cast<curl_off_t>(payload.size())) == CURLE_OK;
    }
    if (!ok) {
      FreeHeaders(headers);
      return MakeOperationError("INVALID_REQUEST", false);
    }
    t.start = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    FreeHeaders(headers);
    // Forget the request's options at once.
    curl_easy_reset(curl_);

    bool success = status >= 200 && status <= 299;
    if (!t.answered || status == 0) return MakeOperationError("REQUEST_OUTCOME_UNKNOWN", !is_get);
    if (rc != CURLE_OK && success && !t.too_large) {
      // The answer came, but its body could not be read in full.
      return MakeOperationError("INVALID_API_RESPONSE", !is_get);
    }
    if (IsRedirect(status) && t.has_location) {
      // Redirects are refused: the request got no answer it may use.
      return MakeOperationError("REQUEST_OUTCOME_UNKNOWN", !is_get);
    }
    if (success) {
      if (t.too_large) return MakeOperationError("INVALID_API_RESPONSE", !is_get);
      return std::move(t.body);
    }
    bool definite = status == 401 || status == 403 || status == 404 || status == 422 ||
                    status == 429;
    return MakeOperationError(CodeForStatus(status), !is_get && !definite);
  }

  Result<AppConfig> GetApp(std::string_view workspace_id, std::string_view app_id) override {
    auto answer = Call("GET", workspace_id, app_id, nullptr);
    if (!answer.ok()) return answer.error();
    auto decoded = jsontext::Decode(*answer);
    auto invalid = [] { return MakeOperationError("INVALID_APP_RESPONSE", false); };
    if (!decoded.ok() || !decoded->is_object()) return invalid();
    const jsontext::Json& doc = *decoded;
    auto uuid = doc.find("uuid");
    if (uuid == doc.end() || !uuid->is_string() || uuid->get<std::string>() != app_id) {
      return invalid();
    }
    AppConfig app;
    app.id = std::string(app_id);
    auto config = doc.find("config");
    if (config != doc.end() && !config->is_null()) {
      if (!config->is_array()) return invalid();
      for (const auto& entry : *config) {
        if (entry.is_null()) continue;
        if (!entry.is_object()) return invalid();
        std::string identifier;
        auto id = entry.find("internalIdentifier");
        if (id != entry.end() && !id->is_null()) {
          if (!id->is_string()) return invalid();
          identifier = id->get<std::string>();
        }
        if (!AllowedIdentifier(identifier)) continue;
        if (app.fields.count(identifier) != 0) {
          return MakeOperationError("AMBIGUOUS_APP_CONFIGURATION", false);
        }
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
          valid = value.is_null() ||
                  (value.is_string() && safeText(value.get_ref<const std::string&>(), 100));
        } else {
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
    return MakeOperationError("CREATE_OUTCOME_UNKNOWN", true);
  }

  Error PatchApp(std::string_view workspace_id, std::string_view app_id,
                 const std::vector<Change>& changes) override {
    for (const Change& c : changes) {
      if (!AllowedIdentifier(c.internal_identifier)) {
        return MakeOperationError("FIELD_NOT_ALLOWED", false);
      }
    }
    Value body = Value::array();
    for (const Change& c : changes) {
      Value entry = Value::object();
      entry["internalIdentifier"] = c.internal_identifier;
      entry["value"] = c.after;
      body.push_back(std::move(entry));
    }
    return Call("PATCH", workspace_id, app_id, &body).error();
  }

 private:
  std::string key_;
  ManagementEndpoint endpoint_;
  CURL* curl_ = nullptr;
};

}  // namespace

std::unique_ptr<Management> NewManagementClient(std::string& key,
                                                const ManagementEndpoint& endpoint) {
  return std::make_unique<ManagementClient>(key, endpoint);
}

Result<std::string> ManagementCall(Management& client, std::string_view method,
                                   std::string_view workspace_id, std::string_view app_id,
                                   const Value* body) {
  auto* c = dynamic_cast<ManagementClient*>(&client);
  if (c == nullptr) return MakeOperationError("UNSUPPORTED_OPERATION", false);
  return c->Call(method, workspace_id, app_id, body);
}

}  // namespace kelvrin::onboarding
