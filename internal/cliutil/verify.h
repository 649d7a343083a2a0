// Verify mode, loopback checks and the small error-text helpers shared by
// the client and the error classification of the command layer.
#pragma once

#include <string>
#include <string_view>

namespace kelvrin::cliutil {

// True when KELVRIN_VERIFY / KELVRIN_VERIFY_LIVE_HTTP / KELVRIN_DOGFOOD is
// exactly "1".
bool IsVerifyEnv();
bool IsVerifyLiveHTTPEnv();
bool IsDogfoodEnv();

// KELVRIN_LOGIN_PROOF_ORIGIN when verify mode is on and the value is a URL
// whose host is loopback; else "".
std::string LoginProofOrigin();
bool IsLoginProofEnv();

// False only in verify mode without a live permission.
bool CanMutate();

// "localhost" or an IP literal in 127.0.0.0/8 or ::1 (brackets allowed).
bool IsLoopbackHost(std::string_view host);

// True when the lower-cased error text mentions keys, tokens, auth and the like.
bool LooksLikeAuthError(std::string_view text);

// Cuts the text to 200 bytes (appending "...") and redacts token-like parts.
std::string SanitizeErrorBody(std::string_view text);

// Splits "scheme://[userinfo@]host[:port]/path?query#fragment". Minimal and
// strict: enough for the destination and loopback checks.
struct URLParts {
  std::string scheme;
  std::string userinfo;
  bool has_userinfo = false;
  std::string host;      // with port, brackets kept: "[::1]:8080"
  std::string hostname;  // port and brackets removed
  std::string port;
  std::string path;      // as written (escaped form)
  std::string query;     // without '?'
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;
};
bool ParseURL(std::string_view url, URLParts* out);

}  // namespace kelvrin::cliutil
