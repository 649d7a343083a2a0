// Identifiers and tokens that begin with the Workspace API key prefix (in any
// letter case) are refused wherever a key could be mistaken for one: a key
// must never travel as an app or workspace id or as a public token.
#pragma once

#include <cctype>
#include <string_view>

namespace kelvrin::cmdcore {

// Every Workspace API key the service issues begins with this prefix.
inline constexpr std::string_view kWorkspaceKeyPrefix = "kvrwk_";

// True when the text begins with the prefix, compared without letter case.
inline bool hasWorkspaceKeyPrefix(std::string_view s) {
  if (s.size() < kWorkspaceKeyPrefix.size()) return false;
  for (size_t i = 0; i < kWorkspaceKeyPrefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != kWorkspaceKeyPrefix[i]) return false;
  }
  return true;
}

}  // namespace kelvrin::cmdcore
