// Verify mode and the small error-text helpers shared by
// the client and the error classification of the command layer.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/environment.h"
#include "internal/cliutil/url.h"  // ParseURL, IsLoopbackHost: many includers of this header use them

namespace kelvrin::cliutil {

// True when KELVRIN_VERIFY / KELVRIN_VERIFY_LIVE_HTTP / KELVRIN_DOGFOOD is
// exactly "1".
bool IsVerifyEnv(const base::Environment& env);
bool IsVerifyLiveHTTPEnv(const base::Environment& env);
bool IsDogfoodEnv(const base::Environment& env);

// KELVRIN_LOGIN_PROOF_ORIGIN when verify mode is on and the value is a URL
// whose host is loopback; else "".
std::string LoginProofOrigin(const base::Environment& env);
bool IsLoginProofEnv(const base::Environment& env);

// False only in verify mode without a live permission.
bool CanMutate(const base::Environment& env);

// True when the lower-cased error text mentions keys, tokens, auth and the like.
bool LooksLikeAuthError(std::string_view text);

// Cuts the text to 200 bytes (appending "...") and redacts token-like parts.
std::string SanitizeErrorBody(std::string_view text);


}  // namespace kelvrin::cliutil
