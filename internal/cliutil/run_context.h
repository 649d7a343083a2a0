// The context of one command's run: cancelled by the first SIGINT or
// SIGTERM that comes while it lives, so that the run's requests and waits
// stop at once and the run unwinds.
//
//   cliutil::RunContext run;          // first thing in a command's run
//   auto r = c.Do(run.ctx(), req);    // ends with "context canceled" on Ctrl-C
//
// Once a signal came, the process ends by that signal when the RunContext
// goes away (its streams flushed first), as it would have ended at once
// without a watcher: the shell sees the interrupted status. A signal the
// process ignores (SIG_IGN, as inherited by background jobs) is not
// watched. The signals are blocked in the constructing thread and in the
// threads it starts meanwhile; make a RunContext on the thread that runs
// the command, before it starts threads of its own.
#pragma once

#include <memory>

#include "internal/cliutil/context.h"

namespace kelvrin::cliutil {

class RunContext {
 public:
  RunContext();
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const Context& ctx() const;
  // The signal that cancelled the run, or 0.
  int signal() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Ends the process by `sig` as its default action does, so that the parent
// sees the signal as the cause: the standard streams are flushed, `sig` is
// reset to its default and unblocked in this thread, and raised. Returns
// only when the signal's default is to go on (it is then handled).
void EndBySignal(int sig);

}  // namespace kelvrin::cliutil
