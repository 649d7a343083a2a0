// The nesting limit every JSON reader of the program shares: the scanner
// (scanner.h), the decoder and writers (json.h) and the raw views (raw.h).
#pragma once

namespace kelvrin::jsontext {

// The nesting limit of the program: every reader of JSON (this layer, the
// raw views of the output pipeline) refuses deeper documents (a reading may
// set a lower limit of its own, see DecodeOptions::max_depth), and every
// walk of a document is written so that this depth never reaches the call
// stack.
inline constexpr int kMaxDepth = 10000;

}  // namespace kelvrin::jsontext
