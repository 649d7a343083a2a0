#include "internal/base/allocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Resident bytes of this process.
size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Free memory between blocks in use is not at the top of a heap, so no
// threshold hands it back (here, where freed memory is kept for reuse, none
// is); HandBackFreedMemory does.
TEST(Allocator, FreeMemoryBetweenBlocksInUseIsHandedBack) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "glibc's allocator only";
#else
  if (::kelvrin::testing::kSanitized) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
  KeepFreedMemoryForReuse();
  std::vector<char*> blocks;
  blocks.reserve(2048);
  for (int i = 0; i < 2048; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(4096)));
    std::memset(blocks.back(), 1, 4096);
  }
  void* guard = std::malloc(4096);  // keeps the freed stretch off the top
  const size_t held = ResidentBytes();
  for (char* b : blocks) std::free(b);
  const size_t freed = ResidentBytes();
  HandBackFreedMemory();
  const size_t after = ResidentBytes();
  std::free(guard);
  // 8 MiB were freed; at least half of it goes back.
  EXPECT_LE(after + (size_t{4} << 20), freed) << "held " << held << ", freed " << freed << ", after " << after;
#endif
}

}  // namespace
}  // namespace kelvrin::base
