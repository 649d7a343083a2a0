// Whether this build runs under AddressSanitizer or ThreadSanitizer, as GCC
// (__SANITIZE_ADDRESS__, __SANITIZE_THREAD__) and clang (__has_feature) tell
// it. Tests that bound memory or lean on glibc's allocator skip or loosen
// the bound there: the sanitizers' shadow memory counts as resident and
// their allocators replace glibc's. Every test asks here, never the
// compilers' own macros.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KELVRIN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVRIN_UNDER_ASAN 1
#endif
#endif
#ifndef KELVRIN_UNDER_ASAN
#define KELVRIN_UNDER_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define KELVRIN_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVRIN_UNDER_TSAN 1
#endif
#endif
#ifndef KELVRIN_UNDER_TSAN
#define KELVRIN_UNDER_TSAN 0
#endif

namespace kelvrin::testing {

inline constexpr bool kUnderAsan = KELVRIN_UNDER_ASAN;
inline constexpr bool kUnderTsan = KELVRIN_UNDER_TSAN;
inline constexpr bool kSanitized = kUnderAsan || kUnderTsan;

}  // namespace kelvrin::testing
