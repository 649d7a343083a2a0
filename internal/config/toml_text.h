// A check of a TOML text's characters before the TOML parser reads it.
//
// The parser compiled in (toml++ 3.3) asks whether a character outside
// ASCII is white space wherever white space may stand (between tokens, after
// a value, after a backslash in a multi-line basic string), and for some
// such characters (U+00A1 to U+0499, U+2C5E to U+3057, U+FB26 to U+FEFE)
// that question runs into code the compiler was told can never run:
// undefined behaviour on a malformed file. TOML allows characters outside
// ASCII only inside strings and comments, so this check refuses them
// everywhere else, and inside a multi-line basic string right after a
// backslash (an escape, or the first character after a line-ending
// backslash), before the parser sees them.
//
// The parser also assumes a digit after the "T" of a date-time (a
// debug-build assertion, an optimiser's assumption in others), which
// "1979-05-27T.5" breaks: such a value is refused here as well.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::config {

// An error like `toml: line 2 (column 7): unexpected character U+00E9
// outside a string or comment` for the first character the parser must not
// see; no error otherwise (the text may still be invalid TOML). A leading
// byte order mark is allowed.
Error CheckTomlText(std::string_view text);

}  // namespace kelvrin::config
