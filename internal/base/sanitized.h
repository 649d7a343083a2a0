// Whether this build runs under AddressSanitizer or ThreadSanitizer, as GCC
// (__SANITIZE_ADDRESS__, __SANITIZE_THREAD__) and clang (__has_feature) tell
// it. The few places that differ there (a worker sets no address-space
// limit, the sanitizer's shadow memory taking terabytes of it; a program
// starts many times slower; the leak check at a signal's exit) ask here,
// never the compilers' own macros.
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

namespace kelvrin::base {

inline constexpr bool kUnderAsan = KELVRIN_UNDER_ASAN;
inline constexpr bool kUnderTsan = KELVRIN_UNDER_TSAN;
inline constexpr bool kSanitized = kUnderAsan || kUnderTsan;

}  // namespace kelvrin::base
