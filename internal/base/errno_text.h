// The system's text of an errno value, as every message of the program
// writes it.
#pragma once

#include <string>

namespace kelvrin::base {

// The text of an errno value in the usual lower-case form ("permission denied").
std::string ErrnoText(int err);

}  // namespace kelvrin::base
