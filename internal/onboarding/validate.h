// The value rules of onboarding: non-secret identifiers, bounded safe text,
// public HTTPS addresses and exact decimal strings. They guard the plan and
// every identifier or value that arrives from the command line, the state
// file or the management interface.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvrin::onboarding {

// The six-character prefix with which the service's workspace API keys
// begin. An identifier that begins with it, in any letter case, is a pasted
// key, not an identifier.
inline constexpr std::string_view kWorkspaceKeyPrefix = "kvrwk_";

// 1 to 80 ASCII letters, digits, underscores or hyphens, at least one letter
// or digit, and not beginning with the workspace-key prefix.
bool validID(std::string_view text);

// At most `max_bytes` bytes, not blank, and no C0 or C1 control character.
bool safeText(std::string_view text, size_t max_bytes);

// A public HTTPS address: no user information, query or fragment, no local
// or private host, and a dotted host name or a global address literal.
bool PublicURL(std::string_view text);

// A decimal string ("0" or 1 to 10 digits, optionally a point and 1 to 6
// digits) whose exact value is above zero (or zero when allowed) and at most
// `bound`.
bool positiveDecimal(std::string_view text, int64_t bound, bool zero_allowed);

// Regular forms shared with verification.
bool IsSourceRevision(std::string_view text);  // 40 lower-case hex digits
bool IsSHA256(std::string_view text);          // 64 lower-case hex digits

}  // namespace kelvrin::onboarding
