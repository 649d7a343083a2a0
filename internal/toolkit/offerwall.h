// The hosted offerwall page: its URL for one user, the user-id rule, the
// checks of the optional opening parameters, the runtime configuration
// messages, and the small text forms the generators need (HTML escaping,
// script literals).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace kelvrin::toolkit {

// The offerwall URL for a user: the offerwall origin, "/?" and the
// form-encoded query of uid, token and the non-empty extras (keys sorted; an
// extra named uid or token replaces the checked value). Fails with a usage
// error (status 2) when the user id is empty, longer than 255 bytes or holds
// one of % $ * & #, or the token is empty.
Result<std::string> kelvrinOfferwallURL(std::string_view uid, std::string_view token,
                                        const std::map<std::string, std::string>& extras);

// Parses --param entries (key=value, split at the first "=", both trimmed; a
// later key replaces an earlier one). An entry without "=" or with an empty
// key is the usage error "--param values must be key=value".
Result<std::map<std::string, std::string>> parseKeyValueList(const std::vector<std::string>& entries);

// The problems of the opening parameters, in order: user id (length, then
// forbidden characters), theme, os, sdk, maid-type. Empty values pass.
std::vector<std::string> validateIframeValues(std::string_view uid, std::string_view theme,
                                              std::string_view os, std::string_view sdk,
                                              std::string_view maidType);

// True for "", "#rgb", "#rrggbb" (hex digits) and "linear-gradient(...)".
bool validColor(std::string_view value);

// HTML escaping of & ' < > " as &amp; &#39; &lt; &gt; &#34;.
std::string htmlEscape(std::string_view text);

// One runtime configuration message for an open offerwall iframe.
struct msg {
  std::string target;
  std::variant<std::string, bool> value;
};

// The script literal of a message value: true/false, or a string literal
// safe inside an inline script (textfmt::QuoteJS).
std::string jsLiteral(const std::variant<std::string, bool>& value);

}  // namespace kelvrin::toolkit
