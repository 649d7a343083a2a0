#include "internal/cliutil/verify.h"
#include "internal/base/strings.h"

#include <arpa/inet.h>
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

bool ParseURL(std::string_view url, URLParts* out) {
  *out = URLParts{};
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); i++) {
    char c = scheme[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                         c == '.'));
    if (!ok) return false;
  }
  out->scheme = strings::ToLower(scheme);
  std::string_view rest = url.substr(colon + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out->has_fragment = true;
    out->fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out->has_query = true;
    out->query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") {
    out->path = std::string(rest);
    return true;  // no authority: valid but hostless
  }
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out->path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out->has_userinfo = true;
    out->userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  out->host = std::string(authority);
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '"' || c == '<' || c == '>' ||
        c == '{' || c == '}' || c == '|' || c == '^' || c == '`') {
      return false;
    }
  }
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out->hostname = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      out->port = std::string(after.substr(1));
    }
  } else {
    size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      out->hostname = std::string(authority.substr(0, pc));
      out->port = std::string(authority.substr(pc + 1));
    } else {
      out->hostname = std::string(authority);
    }
    if (out->hostname.find(':') != std::string::npos) return false;
  }
  for (char c : out->port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // IPv4-mapped loopback (::ffff:127.x.y.z)
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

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
