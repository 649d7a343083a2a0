// The kelvrin-mcp program: its settings (options and environment), its stop
// signals and the serving of either transport. main() only calls
// ProgramMain.
//
// Both transports stop on SIGINT and SIGTERM: running calls are cancelled
// (their child processes killed, their queries interrupted) and the server
// waits a few seconds at most for them. A stdio server then exits with
// status 1 ("context canceled"); an HTTP server, which serves until it is
// stopped from outside, ends by the signal itself, as a stopped service
// does. A stdio server also ends when its input ends: its running calls
// finish and are answered first, then it exits with status 0. Mistakes in
// the options or the environment exit with status 2, -h with 0.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/environment.h"
#include "internal/base/error.h"
#include "internal/cliutil/context.h"

namespace kelvrin::mcp {

// What a run is told to do.
struct ProgramSettings {
  // "stdio" or "http".
  std::string transport;
  // Where the HTTP transport listens (host:port or :port).
  std::string addr;
  // Time limit of each mirrored command run; zero for none.
  std::chrono::nanoseconds run_limit{};
  // How long an unused HTTP session lives (a century for "never").
  std::chrono::milliseconds session_idle{};
  // HTTP transport: how long a request's body may take to arrive once its
  // header did, and a reply to be taken by its client, before the
  // connection closes.
  std::chrono::milliseconds body_time{};
  std::chrono::milliseconds write_time{};
};

// What a run starts from when neither an option nor the environment says
// otherwise.
struct ProgramDefaults {
  std::chrono::nanoseconds run_limit{};
  std::chrono::milliseconds session_idle{};
  std::chrono::milliseconds body_time{};
  std::chrono::milliseconds write_time{};
};

// The settings from the arguments (without the program's name) and the
// environment (nothing set reads as ""). On -h, or a
// mistake, what is to be said is written to `err` and the exit status is
// given instead: 0 for -h, 2 for a mistake.
struct SettingsOrExit {
  std::optional<ProgramSettings> settings;
  int exit_status = 0;
};
SettingsOrExit ReadSettings(std::string_view program, const std::vector<std::string>& args,
                            const base::Environment& env, const ProgramDefaults& defaults,
                            std::ostream& err);

// The first SIGINT or SIGTERM, taken on a thread of its own. It lives as
// long as the process: that thread, and calls left running after serving
// ended, may look at it after any function that started serving returned.
class StopSignal {
 public:
  // Starts the watcher. The signals must already be blocked in every thread.
  static StopSignal& Watch(const sigset_t& signals);

  const cliutil::Context& ctx() const { return ctx_; }
  // The signal taken, or 0.
  int signal() const;
  // Runs `f` when the signal comes, or at once when it came already.
  // OnStop(nullptr) forgets it, waiting for it to end when it runs right
  // now, so that what it uses may go away afterwards.
  void OnStop(std::function<void()> f);

  // What taking `sig` does (the watcher calls it; so may tests).
  void Fire(int sig);

  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

 private:
  mutable std::mutex mu_;
  cliutil::Context ctx_;
  int signal_ = 0;
  std::function<void()> on_stop_;
};

// The whole program; never returns once serving started (the process ends
// as described above).
int ProgramMain(int argc, char** argv);

}  // namespace kelvrin::mcp
