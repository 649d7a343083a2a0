// How the C library's allocator treats memory the program frees.
//
//   int main(int argc, char** argv) {
//     kelvrin::base::KeepFreedMemoryForReuse();   // first, before any thread
//     ...
#pragma once

#include <cstddef>

namespace kelvrin::base {

// Free memory at the top of a heap is handed back to the kernel only beyond
// this much.
inline constexpr size_t kKeptFreeBytes = size_t{64} << 20;
// Blocks from this size up get mappings of their own, which go back to the
// kernel when they are freed, so a large answer's memory does not outlive
// it; smaller ones, such as a page of a sync, come from the heaps and are
// reused.
inline constexpr size_t kOwnMappingBytes = size_t{1} << 20;

// Keeps freed memory for reuse (up to kKeptFreeBytes of free space at the
// top of each heap) instead of handing each freed stretch back at once.
// Handing back costs a system call that makes every CPU the process ran on
// flush its address translations, and the next use faults the pages in
// again: the store hands its page cache back after every batch of a sync,
// block by block, from the worker threads' own heaps. What the program uses
// at its peak is unchanged. A no-op where the C library is not glibc.
void KeepFreedMemoryForReuse();

}  // namespace kelvrin::base
