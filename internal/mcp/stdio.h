// The stdio transport: newline-delimited JSON-RPC messages on standard input,
// one response per line on standard output. Calls run on a pool of workers
// fed by a bounded queue; reading waits while the queue is full.
#pragma once

#include <cstddef>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"
#include "internal/mcp/server.h"

namespace kelvrin::mcp {

struct StdioOptions {
  int workers = 5;
  std::size_t queue = 100;
  // Longest accepted line; a longer one is answered with a parse error and
  // skipped.
  std::size_t max_line = 64u << 20;
};

// Serves until the input ends (calls already read still finish; then no
// error) or `stop` ends (running calls are cancelled; its error is
// returned). `wake_fd`, when not -1, is a descriptor that becomes readable
// when `stop` ends, so that a blocked read notices it at once. A read error
// of the input is returned as "read: ..." text.
Error ServeStdio(const Server& server, int in_fd, int out_fd, const cliutil::Context& stop,
                 int wake_fd = -1, StdioOptions options = {});

}  // namespace kelvrin::mcp
