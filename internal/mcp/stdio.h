// The stdio transport: newline-delimited JSON-RPC messages on standard input,
// one response per line on standard output. Each tool call runs on a thread
// of its own, so that long calls never hold up the others or the protocol's
// own requests (ping, cancellation); everything else is answered as it is
// read.
#pragma once

#include <chrono>
#include <cstddef>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"
#include "internal/mcp/server.h"

namespace kelvrin::mcp {

struct StdioOptions {
  // Tool calls running at once; a call beyond that is answered at once
  // with a "server busy" error.
  std::size_t max_calls = 100;
  // Longest accepted line; a longer one is answered with a parse error and
  // skipped.
  std::size_t max_line = 64u << 20;
  // At the end of input, how long running calls may still finish (and be
  // answered) before they are cancelled.
  std::chrono::milliseconds drain = std::chrono::seconds(2);
  // After cancelling, how long to wait for the calls to end. Calls still
  // running after that are left behind: the caller ends the process.
  std::chrono::milliseconds stop_wait = std::chrono::seconds(3);
};

// Serves until the input ends (running calls get StdioOptions::drain to
// finish, then are cancelled; no error) or `stop` ends (running calls are
// cancelled at once; its error is returned). Either way it returns within
// about drain + stop_wait. `wake_fd`, when not -1, is a descriptor that
// becomes readable when `stop` ends, so that a blocked read notices it at
// once. A read error of the input is returned as "read: ..." text.
Error ServeStdio(const Server& server, int in_fd, int out_fd, const cliutil::Context& stop,
                 int wake_fd = -1, StdioOptions options = {});

}  // namespace kelvrin::mcp
