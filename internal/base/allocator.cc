#include "internal/base/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// jemalloc's control interface, present only in a program linked with it.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

// The settings jemalloc reads when it starts, in a program linked with it
// (kelvrin-mcp; the others, and builds under the sanitizers, keep the C
// library's allocator and never read them):
//  - one arena per processor: a query runs on whichever thread its call
//    got, and what one query freed is reused by the next query on that
//    processor instead of lying in the arena of a thread that has ended, so
//    a burst of queries holds about one query's memory per processor;
//  - pages freed stay for reuse for about a second, then a background
//    thread (one, started with the program) hands them back to the kernel
//    (at once, not first advised away and kept mapped): one call after
//    another reuses its memory, and a server gone quiet holds about what it
//    held before. HandBackFreedMemory
//    hands back the rest once no call has run for a second;
//  - blocks from 1 MiB up (kOwnMappingBytes; an answer as it grows) come
//    from jemalloc's arena for large blocks, which hands them back as soon
//    as they are freed, so that many answers built at once hold about what
//    they use;
//  - a thread keeps at most 50 freed blocks of each small size for itself
//    (200 by default): every call runs on a thread of its own, whose cache
//    jemalloc makes, zeroed, when the thread first allocates, so that a
//    larger one cost each small call some ten page faults (twice the
//    processor time of a `SELECT 1`), and a smaller one costs the queries
//    that allocate most nothing that shows.
extern "C" {
extern const char* const malloc_conf;
const char* const malloc_conf =
    "percpu_arena:percpu,background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "oversize_threshold:1048576,tcache_nslots_small_max:50";
}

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
    // Every arena (4096 names them all), its freed pages and those already
    // advised away but still mapped.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace kelvrin::base
