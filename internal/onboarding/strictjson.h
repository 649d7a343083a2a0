// A strict JSON reader for onboarding documents. It walks one value token by
// token, refuses any object that repeats a key (keys compared after their
// escapes are resolved), and builds the value with numbers classified the
// way the document schema needs them: an integer literal that fits in 64
// bits stays an integer, everything else is a floating-point number.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/error.h"
#include "internal/onboarding/documents.h"

namespace kelvrin::onboarding {

// The reader descends one call per level: 1000 levels, far more than any
// onboarding document holds, stay well inside the stack in every build (a
// build with AddressSanitizer, whose frames are several times larger,
// overflowed at about 3500 levels when the limit was 10000).
inline constexpr int kMaxJSONDepth = 1000;

// Parses the first JSON value of `text` into `out` and sets `end` to the
// offset just after it. Errors: malformed JSON (an empty input included), a
// repeated key ("duplicate field"), nesting deeper than kMaxJSONDepth
// (ErrTooDeep, recognised with Is()).
Error ParseFirstValue(std::string_view text, Value& out, size_t& end);

// The error of a document nested deeper than kMaxJSONDepth.
const Error& ErrTooDeep();

// True for the four JSON white-space bytes.
inline bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace kelvrin::onboarding
