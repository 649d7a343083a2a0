// How the allocator treats memory the program frees.
//
//   int main(int argc, char** argv) {
//     kelvrin::base::KeepFreedMemoryForReuse();   // first, before any thread
//     ...
//
// A program that does its work and ends (kelvrin) keeps what it frees for
// the work still to come. A program that serves for long (kelvrin-mcp) is
// linked with jemalloc, set up here (allocator.cc) to hand freed memory
// back on its own a moment after it is freed, and hands back the rest once
// it is idle (HandBackFreedMemory).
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
// at its peak is unchanged; what it frees stays with it until it ends, so
// this is for programs that end when their work is done. Blocks from
// kOwnMappingBytes up get mappings of their own (glibc would otherwise
// raise that bound to the largest block freed). A no-op where the C
// library is not glibc.
void KeepFreedMemoryForReuse();

// Hands every heap's free memory back to the kernel, wherever it lies in the
// heap (free memory between blocks in use too): jemalloc's arenas where the
// program is linked with it, else glibc's heaps. For a long-running program
// that has gone idle after a burst; it costs time proportional to the heaps,
// and the next use faults the pages in again. A no-op under another
// allocator.
void HandBackFreedMemory();

}  // namespace kelvrin::base
