// Small helpers on open file descriptors.
#pragma once

#include <string_view>

namespace kelvrin::base {

// Writes every byte to the descriptor, going on after short writes and
// interrupted calls. Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

}  // namespace kelvrin::base
