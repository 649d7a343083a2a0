/*
 * Reads the verify-mode switches from the environment and decides whether commands may mutate
 * anything. Verify mode blocks mutation unless live HTTP is also switched on or a login-proof
 * origin with a loopback host is set. Two error-text helpers sit beside this: a keyword test for
 * credential wording, and a sanitizer that cuts the text and redacts token-like runs. Each
 * function builds its regular expressions once, on first use, and keeps them for the life of the
 * process.
 */
#include "internal/cliutil/verify.h"
#include "internal/base/strings.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

namespace kelvrin::cliutil {
namespace {

// Only the exact text "1" turns a switch on, so "true" or "01" count as off.
bool EnvIsOne(const base::Environment& env, const char* name) { return env.Get(name) == "1"; }


}  // namespace

bool IsVerifyEnv(const base::Environment& env) { return EnvIsOne(env, "KELVRIN_VERIFY"); }
bool IsVerifyLiveHTTPEnv(const base::Environment& env) { return EnvIsOne(env, "KELVRIN_VERIFY_LIVE_HTTP"); }
bool IsDogfoodEnv(const base::Environment& env) { return EnvIsOne(env, "KELVRIN_DOGFOOD"); }

std::string LoginProofOrigin(const base::Environment& env) {
  // Outside verify mode the origin is ignored, so IsLoginProofEnv stays false and cannot relax
  // CanMutate.
  if (!IsVerifyEnv(env)) return "";
  std::string v = env.Get("KELVRIN_LOGIN_PROOF_ORIGIN");
  if (v.empty()) return "";
  URLParts u;
  // Both host and hostname must be non-empty after parsing; text that does not parse, such as "not
  // a url", gives "".
  if (!ParseURL(v, &u) || u.host.empty() || u.hostname.empty()) return "";
  if (!IsLoopbackHost(u.hostname)) return "";
  return v;
}

bool IsLoginProofEnv(const base::Environment& env) { return !LoginProofOrigin(env).empty(); }

bool CanMutate(const base::Environment& env) {
  // With KELVRIN_VERIFY=1 and neither KELVRIN_VERIFY_LIVE_HTTP=1 nor a loopback origin set, this
  // is false; with verify mode off it is always true.
  return !(IsVerifyEnv(env) && !IsVerifyLiveHTTPEnv(env) && !IsLoginProofEnv(env));
}

bool LooksLikeAuthError(std::string_view text) {
  // The vector and its patterns are never freed, so they stay usable for every later call.
  static const std::vector<const RE2*>* patterns = [] {
    auto* v = new std::vector<const RE2*>;
    for (const char* p : {R"(\bkey\b)", R"(\btoken\b)", R"(\bunauthorized\b)", R"(\bapi_key\b)",
                          R"(missing.{0,20}key)", R"(required.{0,20}key)", R"(\bforbidden\b)",
                          R"(\bauthenticat)", R"(\bcredential)"}) {
      v->push_back(new RE2(p));
    }
    return v;
  }();
  // The patterns are all lower case, so "UNAUTHORIZED" matches \bunauthorized\b; the word
  // boundaries keep "keyboard" and "tokens" from matching.
  std::string lower = strings::ToLower(text);
  for (const RE2* re : *patterns) {
    if (RE2::PartialMatch(lower, *re)) return true;
  }
  return false;
}

std::string SanitizeErrorBody(std::string_view text) {
  // "sk-" needs at least eight letters or digits after it, so "sk-1234" stays; for "key=" and
  // "token=" the name is replaced along with the value.
  static const RE2* secret = new RE2(
      R"((?i)(sk-[a-zA-Z0-9]{8,}|sk_live_[a-zA-Z0-9]+|Bearer\s+[a-zA-Z0-9._\-]+|(?:key|token)=[a-zA-Z0-9._\-]+))");
  std::string out;
  // The text is cut by bytes before redaction, so the pattern runs over the cut text with its
  // "..." appended.
  if (text.size() > 200) {
    out = std::string(text.substr(0, 200)) + "...";
  } else {
    out = std::string(text);
  }
  RE2::GlobalReplace(&out, *secret, "[REDACTED]");
  return out;
}

}  // namespace kelvrin::cliutil
