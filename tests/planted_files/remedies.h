// What a refusal of another user's file, or of a way another user can
// change, adds to its message: what to do instead.
#pragma once

#include <string>

namespace kelvrin {

inline const std::string kConfigRemedy =
    "; use a configuration file of your own with --config <file>, or run with your own HOME (sudo -H)\n";
inline const std::string kProfilesRemedy = "; run with your own HOME (sudo -H), where your own profiles are kept\n";

}  // namespace kelvrin
