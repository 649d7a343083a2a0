// Printable code points for quoting text.
#pragma once

namespace kelvrin::textfmt {

// True for letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrintable(char32_t r);

}  // namespace kelvrin::textfmt
