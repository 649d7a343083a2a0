// The stdio transport: newline-delimited JSON-RPC messages on standard input,
// one response per line on standard output. Each tool call runs on a thread
// of its own, so that long calls never hold up the others or the protocol's
// own requests (ping, cancellation); everything else is answered as it is
// read.
//
// One writer thread writes every answer. The reader and the calls only hand
// their answers to it, so a host that stops reading holds up neither the
// reading of its next messages nor a stop: when the answers waiting to be
// written pass StdioOptions::max_queued, the reader pauses (as the host's
// own pipe would make it) until they shrink or serving stops.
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
  // Bytes of answers waiting for the host to read them beyond which no more
  // input is read.
  std::size_t max_queued = 16u << 20;
  // After a stop has cancelled the running calls, how long to wait for them
  // to end. Calls still running after that are left behind: the caller ends
  // the process.
  std::chrono::milliseconds stop_wait = std::chrono::seconds(2);
};

// Serves until the input ends or `stop` ends.
//
// At the end of input nothing more is read; calls still running finish
// under their own limits, every answer is written, and serving ends without
// error. A stop (at any time, also while waiting so) cancels the running
// calls at once; they get no answer, and its error is returned within about
// StdioOptions::stop_wait, even when the host has stopped reading. `wake_fd`,
// when not -1, is a descriptor that becomes readable when `stop` ends, so
// that a blocked read notices it at once. A read error of the input is
// returned as "read: ..." text.
//
// `out_fd` is duplicated for the writer, which may outlive this call while
// a write is blocked; it closes its copy when it ends.
Error ServeStdio(const Server& server, int in_fd, int out_fd, const cliutil::Context& stop,
                 int wake_fd = -1, StdioOptions options = {});

}  // namespace kelvrin::mcp
