#include "internal/base/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvrin::base {

void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  // Setting the trim threshold also stops glibc from raising the mapping
  // threshold as the program frees large blocks, so that one is set too.
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
  GiveLargeBlocksOwnMappings();
#endif
}

void GiveLargeBlocksOwnMappings() {
#if defined(__GLIBC__)
  // Setting it also keeps the trim threshold where it is (128 KiB) instead
  // of following the mapping threshold up.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
#endif
}

void HandBackFreedMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace kelvrin::base
