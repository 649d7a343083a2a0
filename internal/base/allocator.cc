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
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
#endif
}

}  // namespace kelvrin::base
