#include "internal/base/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tests/support/peak_memory.h"

namespace kelvrin::base {
namespace {

// A worker thread frees many page-sized blocks from the top of its heap down,
// the way a page cache is handed back: the memory stays with the process for
// the next batch instead of going back to the kernel block by block.
TEST(Allocator, FreedBlocksOfAWorkerStayForReuse) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "glibc's allocator only";
#else
  if (::kelvrin::testing::kSanitized) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
  KeepFreedMemoryForReuse();
  size_t held = 0, after = 0;
  std::thread worker([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < 2048; ++i) blocks.push_back(std::malloc(4096));
    held = mallinfo2().arena;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    after = mallinfo2().arena;
  });
  worker.join();
  // 8 MiB were in use; all of it is still held.
  EXPECT_GE(after + (size_t{1} << 20), held) << "held " << held << ", after freeing " << after;
#endif
}

}  // namespace
}  // namespace kelvrin::base
