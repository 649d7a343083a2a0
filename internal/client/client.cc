/*
 * Builds the API client and its tier-bound copies, picks each tier's base URL and credential, and
 * finds and masks credentials in text. New fills a client from the configuration and the
 * environment and gives each named tier its own adaptive limiter in a map that every copy shares.
 * WithTier copies the client and swaps in that tier's limiter. authForRequest reads the tier's
 * credential through rawCredential and refuses template values that the placeholder checks find.
 * maskCredentialText gathers the configured credentials and rewrites each one in its plain and
 * escaped forms.
 */
#include "internal/client/client.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "internal/base/base64.h"
#include "internal/base/strings.h"
#include "internal/cliutil/clean_path.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::client {
namespace {

std::string Trim(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Strips any of `chars` from both ends. A string made only of them gives "", so "\"'\"" becomes
// "".
std::string TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::string TrimBaseURLEnv(const base::Environment& env, const char* name) {
  return cliutil::TrimTrailingSlashes(Trim(env.Get(name)));
}

struct TierInfo {
  std::string header;
  std::string hint;
};

// Any tier other than the three, "" included, gets the client tier's header and a longer hint that
// also names setup.
TierInfo InfoFor(std::string_view tier) {
  if (tier == "client") return {"X-Api-Token", "export KELVRIN_APP_TOKEN=<your-token>"};
  if (tier == "management") return {"X-Api-Key", "export KELVRIN_API_KEY=<your-token>"};
  if (tier == "s2s") return {"X-S2S-Token", "export KELVRIN_S2S_TOKEN=<your-token>"};
  return {"X-Api-Token", "export KELVRIN_APP_TOKEN=<your-token> or kelvrin setup set-token <token>"};
}

}  // namespace

Client::Client() : Stderr(&std::cerr), env_(std::make_shared<const base::Environment>()) {}

Client New(std::shared_ptr<config::Config> cfg, const base::Environment& env,
           std::chrono::nanoseconds timeout, double rate) {
  Client c;
  c.env_ = std::make_shared<const base::Environment>(env);
  std::string home = config::HomeDir(env);
  // With no home folder the cache path is relative to the working folder.
  c.cacheDir_ = home.empty() ? ".cache/kelvrin/http" : home + "/.cache/kelvrin/http";
  c.HTTPClient = newHTTPClient(timeout, env.Get("SSL_CERT_FILE"));
  c.BaseURL = cliutil::TrimTrailingSlashes(cfg ? cfg->BaseURL : std::string(config::kPublicAPIBaseURL));
  c.Config = std::move(cfg);
  // The floor is the rate capped at 0.5: a rate of 10 gives a floor of 0.5, and a rate of 0.2
  // gives 0.2.
  double floor = std::min(rate, 0.5);
  c.limiter_ = cliutil::NewAdaptiveLimiter(rate, floor);
  // The map is shared by pointer, so every WithTier copy made from this client paces a given tier
  // through the same limiter.
  c.limiters_ = std::make_shared<std::map<std::string, std::shared_ptr<cliutil::AdaptiveLimiter>>>();
  for (const char* tier : {"client", "management", "s2s"}) {
    (*c.limiters_)[tier] = cliutil::NewAdaptiveLimiter(rate, floor);
  }
  return c;
}

Client Client::WithTier(std::string_view tier) const {
  if (tier.empty()) return *this;
  Client c = *this;
  c.requestTier_ = std::string(tier);
  std::shared_ptr<cliutil::AdaptiveLimiter> l;
  if (limiters_) {
    if (auto it = limiters_->find(c.requestTier_); it != limiters_->end()) l = it->second;
  }
  // An unknown tier, or a client with no map, keeps the current limiter_.
  c.limiter_ = l ? l : limiter_;
  return c;
}

Client Client::WithIdentityScopes(const std::vector<std::string>& scopes) const {
  Client c = *this;
  c.IdentityScopes = scopes;
  return c;
}

// Management falls back to the dashboard origin plus /api/public/v1, and s2s to the public API
// base. Every other tier uses BaseURL.
std::string Client::RequestBaseURL() const {
  if (requestTier_ == "management") {
    std::string v = TrimBaseURLEnv(*env_, "KELVRIN_MANAGEMENT_BASE_URL");
    return v.empty() ? std::string(config::kDashboardOrigin) + "/api/public/v1" : v;
  }
  if (requestTier_ == "s2s") {
    std::string v = TrimBaseURLEnv(*env_, "KELVRIN_S2S_BASE_URL");
    return v.empty() ? std::string(config::kPublicAPIBaseURL) : v;
  }
  return BaseURL;
}

double Client::RateLimit() const { return cliutil::LimiterRate(limiter_.get()); }

std::chrono::nanoseconds Client::ConfiguredTimeout() const {
  if (HTTPClient && HTTPClient->Timeout.count() > 0) return HTTPClient->Timeout;
  return std::chrono::seconds(60);
}

Client::Credential Client::rawCredential() const {
  Credential cred;
  cred.header = InfoFor(requestTier_).header;
  if (Config) {
    cred.value = config::TierCredential(*Config, requestTier_).value;
  } else {
    // With no configuration, an empty Config that carries only the environment lets TierCredential
    // take the credentials from the environment.
    config::Config none;
    none.Env = *env_;
    cred.value = config::TierCredential(none, requestTier_).value;
  }
  return cred;
}

Result<Client::Credential> Client::authForRequest() const {
  Credential cred = rawCredential();
  // An empty credential is returned without any check.
  if (!cred.value.empty() && authHeaderLooksLikePlaceholderCredential(cred.value)) {
    std::string where = Config && !Config->Path.empty() ? Config->Path : "config file";
    return Error::WithCause(ErrAuthPlaceholderCredential().message() + " configured in " + where +
                                "; set a real token with: " + InfoFor(requestTier_).hint,
                            ErrAuthPlaceholderCredential());
  }
  return cred;
}

bool looksLikeCredentialPlaceholder(std::string_view value) {
  // Spaces are trimmed before quotes, so ` "<X>" ` is tested as <X>.
  std::string v = TrimChars(Trim(value), "\"'");
  for (const char* p :
       {"<your-key>", "<your-token>", "YOUR_TOKEN_HERE", "your-token-here", "<paste-your-key>"}) {
    if (v == p) return true;
  }
  // Besides the listed values, any <...> with at least one character inside, all upper-case
  // letters or underscores, counts. "<API_KEY>" matches; "<a>" and "<>" do not.
  if (v.size() < 3 || v.front() != '<' || v.back() != '>') return false;
  for (size_t i = 1; i + 1 < v.size(); i++) {
    if (!((v[i] >= 'A' && v[i] <= 'Z') || v[i] == '_')) return false;
  }
  return true;
}

bool authHeaderLooksLikePlaceholderCredential(std::string_view credential) {
  std::string t = Trim(credential);
  // A Basic header's payload is decoded from base64 and checked again. A Basic header that encodes
  // "user:<TOKEN>" is therefore caught.
  if (size_t sp = t.find(' '); sp != std::string::npos && strings::EqualFold(t.substr(0, sp), "Basic")) {
    if (auto decoded = base::DecodeBase64(Trim(t.substr(sp + 1)));
        decoded && authHeaderLooksLikePlaceholderCredential(*decoded)) {
      return true;
    }
  }
  bool suspicious = false;
  for (const char* marker : {"<", "YOUR_TOKEN_HERE", "your-token", "your-key"}) {
    if (credential.find(marker) != std::string_view::npos) suspicious = true;
  }
  // A value without any of the markers returns false before the field walk.
  if (!suspicious) return false;
  std::string_view rest = credential;
  const char* ws = " \t\r\n\v\f";
  // Each whitespace-separated field has its quotes stripped and is tested after its last '='. A
  // value holding ':' is also tested on each side, so key="<YOUR_KEY>" yields <YOUR_KEY>.
  while (true) {
    size_t b = rest.find_first_not_of(ws);
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    size_t e = rest.find_first_of(ws);
    std::string field = TrimChars(rest.substr(0, e), "\"'");
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
    std::string part = field;
    if (size_t eq = field.rfind('='); eq != std::string::npos) part = field.substr(eq + 1);
    if (size_t colon = part.find(':'); colon != std::string::npos) {
      if (looksLikeCredentialPlaceholder(part.substr(0, colon)) ||
          looksLikeCredentialPlaceholder(part.substr(colon + 1))) {
        return true;
      }
    }
    if (looksLikeCredentialPlaceholder(part)) return true;
  }
  // Last, the whole credential is tested as one value.
  return looksLikeCredentialPlaceholder(credential);
}

std::string maskToken(std::string_view token) {
  if (token.empty()) return "";
  for (std::string_view basic : {"Basic ", "basic "}) {
    // Basic hides all of its payload, which carries the user and the password: "Basic abc" becomes
    // "Basic ****".
    if (token.substr(0, basic.size()) == basic) return std::string(basic) + "****";
  }
  for (std::string_view scheme : {"Bearer ", "bearer ", "Token ", "token ", "Bot "}) {
    if (token.substr(0, scheme.size()) == scheme) {
      // Other scheme words are kept and the rest is masked again: "Bearer abcdef12" becomes
      // "Bearer ****ef12".
      return std::string(scheme) + maskToken(token.substr(scheme.size()));
    }
  }
  if (token.size() > 4) return "****" + std::string(token.substr(token.size() - 4));
  // Tokens of four characters or fewer show nothing of themselves.
  return "****";
}

std::string Client::maskCredentialText(std::string_view text,
                                       const std::vector<std::string>& extra) const {
  if (text.empty()) return std::string(text);
  std::vector<std::string> creds = extra;
  if (const config::Config* c = Config.get()) {
    for (const std::string* v : {&c->AuthHeaderVal, static_cast<const std::string*>(nullptr),
                                 &c->AccessToken, &c->RefreshToken, &c->ClientSecret,
                                 &c->KelvrinAppToken, &c->KelvrinAPIKey, &c->KelvrinS2SToken}) {
      // For the null pointer in the list, the composed c->AuthHeader() is pushed. The other
      // entries push the field itself.
      creds.push_back(v ? *v : c->AuthHeader());
    }
  }
  struct Rule {
    std::string needle;
    std::string replacement;
  };
  std::vector<Rule> rules;
  auto has = [&](const std::string& n) {
    return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.needle == n; });
  };
  // Each trimmed, non-empty value adds a rule for itself and for its query- and path-escaped forms
  // where they differ. All of these share the mask of the plain value, and a needle that is
  // already present is not added twice.
  auto add = [&](std::string_view raw) {
    std::string v = Trim(raw);
    if (v.empty()) return;
    std::string mask = maskToken(v);
    if (!has(v)) rules.push_back({v, mask});
    for (std::string form : {textfmt::QueryEscape(v), textfmt::PathEscape(v)}) {
      if (form != v && !form.empty() && !has(form)) rules.push_back({form, mask});
    }
  };
  for (const std::string& cred : creds) {
    std::string t = Trim(cred);
    add(t);
    // For "Bearer abc", both the whole header and "abc" become needles.
    if (size_t sp = t.find(' '); sp != std::string::npos) add(t.substr(sp + 1));
  }
  // Longest needles go first, so a full header is replaced whole before its bare token could match
  // inside it. stable_sort keeps the order of insertion among needles of equal length.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Rule& a, const Rule& b) { return a.needle.size() > b.needle.size(); });
  std::string out(text);
  // Each rule scans the text left by the rules before it and replaces non-overlapping hits from
  // left to right.
  for (const Rule& r : rules) {
    std::string next;
    size_t pos = 0;
    while (true) {
      size_t hit = out.find(r.needle, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next += r.replacement;
      pos = hit + r.needle.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace kelvrin::client
