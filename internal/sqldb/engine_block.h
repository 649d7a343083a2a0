// How the counting allocator (engine_memory.h) lays out a block it gives
// the engine: the size the engine asked for, in front of what the engine
// gets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvrin::sqldb::detail {

// The bytes in front of a block the engine gets; keeps the engine's 8-byte
// alignment.
inline constexpr size_t kBlockHeader = sizeof(int64_t);

// Where the allocator's block of `block`, one the engine was given, starts.
inline void* BlockBase(void* block) { return static_cast<char*>(block) - kBlockHeader; }

}  // namespace kelvrin::sqldb::detail
