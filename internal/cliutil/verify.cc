#include "internal/cliutil/verify.h"
#include "internal/base/strings.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kelvrin::cliutil {
namespace {

bool EnvIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}


}  // namespace

bool IsVerifyEnv() { return EnvIsOne("KELVRIN_VERIFY"); }
bool IsVerifyLiveHTTPEnv() { return EnvIsOne("KELVRIN_VERIFY_LIVE_HTTP"); }
bool IsDogfoodEnv() { return EnvIsOne("KELVRIN_DOGFOOD"); }

std::string LoginProofOrigin() {
  if (!IsVerifyEnv()) return "";
  const char* v = std::getenv("KELVRIN_LOGIN_PROOF_ORIGIN");
  if (v == nullptr || *v == '\0') return "";
  URLParts u;
  if (!ParseURL(v, &u) || u.host.empty() || u.hostname.empty()) return "";
  if (!IsLoopbackHost(u.hostname)) return "";
  return v;
}

bool IsLoginProofEnv() { return !LoginProofOrigin().empty(); }

bool CanMutate() { return !(IsVerifyEnv() && !IsVerifyLiveHTTPEnv() && !IsLoginProofEnv()); }

bool LooksLikeAuthError(std::string_view text) {
  static const std::vector<const RE2*>* patterns = [] {
    auto* v = new std::vector<const RE2*>;
    for (const char* p : {R"(\bkey\b)", R"(\btoken\b)", R"(\bunauthorized\b)", R"(\bapi_key\b)",
                          R"(missing.{0,20}key)", R"(required.{0,20}key)", R"(\bforbidden\b)",
                          R"(\bauthenticat)", R"(\bcredential)"}) {
      v->push_back(new RE2(p));
    }
    return v;
  }();
  std::string lower = strings::ToLower(text);
  for (const RE2* re : *patterns) {
    if (RE2::PartialMatch(lower, *re)) return true;
  }
  return false;
}

std::string SanitizeErrorBody(std::string_view text) {
  static const RE2* secret = new RE2(
      R"((?i)(sk-[a-zA-Z0-9]{8,}|sk_live_[a-zA-Z0-9]+|Bearer\s+[a-zA-Z0-9._\-]+|(?:key|token)=[a-zA-Z0-9._\-]+))");
  std::string out;
  if (text.size() > 200) {
    out = std::string(text.substr(0, 200)) + "...";
  } else {
    out = std::string(text);
  }
  RE2::GlobalReplace(&out, *secret, "[REDACTED]");
  return out;
}

}  // namespace kelvrin::cliutil
