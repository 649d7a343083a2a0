#include "internal/base/allocator.h"

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// jemalloc's control interface, present only in a program linked with it.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace kelvrin::base {

void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  // Setting the trim threshold also stops glibc from raising the mapping
  // threshold as the program frees large blocks, so that one is set too.
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
#endif
}

void HandBackFreedMemory() {
  if (mallctl != nullptr) {
    // Every arena (MALLCTL_ARENAS_ALL), its freed pages and those already
    // advised away but still mapped.
    char name[32];
    std::snprintf(name, sizeof name, "arena.%u.purge", 4096u);
    (void)mallctl(name, nullptr, nullptr, nullptr, 0);
    return;
  }
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace kelvrin::base
