// `kelvrin tail`: polls one API resource at a fixed interval and writes
// every item of every answer as an NDJSON event on standard output, until
// an interrupt or termination signal arrives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/client/client.h"
#include "internal/cliutil/context.h"
#include "internal/command/command.h"
#include "internal/command/writer.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::localdata {

// The two event sources of a following tail: the ticker and the signals.
class tailWaiter {
 public:
  enum class Event { kTick, kSignal };
  virtual ~tailWaiter() = default;
  // Blocks until the next tick (at most one tick is kept while the caller
  // polls; later ones are dropped) or a signal.
  virtual Event Wait() = 0;
};

// The real waiter: SIGINT and SIGTERM are blocked on the calling thread (and
// on threads it starts later) while it lives and are taken with
// sigtimedwait; ticks follow a monotonic clock. A non-positive interval
// never ticks.
std::unique_ptr<tailWaiter> newSignalTailWaiter(std::chrono::nanoseconds interval);

// What a tail poll needs of the API client.
class tailGetter {
 public:
  virtual ~tailGetter() = default;
  virtual Result<std::string> Get(const cliutil::Context& ctx, std::string_view path,
                                  const client::Params& params) = 0;
};

// One poll: GET the path and write one event per element of a JSON array
// answer (one event with the whole answer otherwise).
Error fetchAndEmit(const cliutil::Context& ctx, tailGetter& getter, std::string_view path,
                   command::Writer& out,
                   const std::function<std::chrono::system_clock::time_point()>& now = {});

// The tail run after the client is made: the first poll, then polls on every
// tick until a signal. Warnings go to `err`.
Error runTailLoop(const cliutil::Context& ctx, tailGetter& getter, std::string_view resource,
                  std::chrono::nanoseconds interval, bool follow, command::Writer& out,
                  command::Writer& err, tailWaiter* waiter,
                  const std::function<std::chrono::system_clock::time_point()>& now = {});

// The API path of a resource name given on the command line: "/" + name.
// Names are path segments of letters, digits and "-_.~" separated by "/";
// anything that would change more than the path (a query, a fragment, an
// escape, a "." or ".." segment, white space) is refused.
Result<std::string> resourceRequestPath(std::string_view resource);

std::unique_ptr<command::Command> newTailCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::localdata
