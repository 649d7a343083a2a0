// Whether this build runs under a sanitizer (internal/base/sanitized.h).
// Tests that bound memory or lean on glibc's allocator skip or loosen the
// bound there: the sanitizers' shadow memory counts as resident and their
// allocators replace glibc's. Every test asks here, never the compilers'
// own macros.
#pragma once

#include "internal/base/sanitized.h"

namespace kelvrin::testing {

inline constexpr bool kUnderAsan = base::kUnderAsan;
inline constexpr bool kUnderTsan = base::kUnderTsan;
inline constexpr bool kSanitized = base::kSanitized;

}  // namespace kelvrin::testing
