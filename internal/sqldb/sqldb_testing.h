// What tests (this package's and those of the packages above it) ask of
// the engine's wrapping that the programs never ask.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/sqldb/client_callable.h"
#include "internal/sqldb/engine_block.h"

namespace kelvrin::sqldb::testing {

// The functions a client's query may call, in lower case.
inline std::span<const std::string_view> ClientCallableFunctions() { return detail::kClientCallable; }

// What the allocator holds for a block the engine was given (what a budget
// counts for it): more than the engine asked for, by the block's own
// bookkeeping and the allocator's rounding.
inline int64_t HeldBytes(void* block) {
  return block == nullptr ? 0 : static_cast<int64_t>(malloc_usable_size(detail::BlockBase(block)));
}

}  // namespace kelvrin::sqldb::testing
