// Text from outside (answers of the service, error bodies) shown to a
// person on a terminal: control characters become visible escapes so that
// no such text can move the cursor, clear the screen, set the title or
// write the clipboard.
#pragma once

#include <string>
#include <string_view>

namespace kelvrin::textfmt {

// The text with every control character written as a visible escape:
// U+0000-U+001F and U+007F as \t, \n, \r or \xNN (\x1b), U+0080-U+009F as
// \u0080-\u009f, and bytes that are not UTF-8 as \xNN. Everything else is
// kept. With keep_line_breaks, line feeds and tabs stay as they are (for
// free text written as lines, not for table cells).
std::string EscapeControls(std::string_view text, bool keep_line_breaks = false);

}  // namespace kelvrin::textfmt
