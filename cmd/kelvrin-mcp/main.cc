// kelvrin-mcp: the MCP server that offers the kelvrin toolkit to coding
// agents, over standard input and output or over streamable HTTP.
//
// Both transports stop on SIGINT and SIGTERM: running calls are cancelled
// (their child processes killed, their queries interrupted) and the server
// waits a few seconds at most for them. A stdio server then exits with
// status 1 ("context canceled"); an HTTP server, which serves until it is
// stopped from outside, ends by the signal itself, as a stopped service
// does. A stdio server also ends when its input ends: its running calls
// finish and are answered first, then it exits with status 0.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/cliutil/context.h"
#include "internal/flagset/flagset.h"
#include "internal/mcp/http.h"
#include "internal/mcp/register.h"
#include "internal/mcp/stdio.h"
#include "internal/textfmt/terminal_guard.h"
#include "internal/textfmt/textfmt.h"

namespace {

using std::chrono::nanoseconds;

// The first SIGINT or SIGTERM, taken on a thread of its own. It lives as
// long as the process: that thread, and calls left running after serving
// ended, may look at it after any function that started serving returned.
class StopSignal {
 public:
  // Starts the watcher. The signals must already be blocked in every thread.
  static StopSignal& Watch(const sigset_t& signals) {
    auto* s = new StopSignal();
    std::thread([s, signals] {
      int sig = 0;
      sigwait(&signals, &sig);
      s->Fire(sig);
    }).detach();
    return *s;
  }

  const kelvrin::cliutil::Context& ctx() const { return ctx_; }
  // The signal taken, or 0.
  int signal() const {
    std::lock_guard<std::mutex> lock(mu_);
    return signal_;
  }
  // Runs `f` when the signal comes, or at once when it came already.
  // OnStop(nullptr) forgets it, waiting for it to end when it runs right now,
  // so that what it uses may go away afterwards.
  void OnStop(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mu_);
    on_stop_ = std::move(f);
    if (signal_ != 0 && on_stop_) on_stop_();
  }

 private:
  StopSignal() = default;
  void Fire(int sig) {
    std::lock_guard<std::mutex> lock(mu_);
    signal_ = sig;
    ctx_.Cancel();
    if (on_stop_) on_stop_();
  }

  mutable std::mutex mu_;
  kelvrin::cliutil::Context ctx_;
  int signal_ = 0;
  std::function<void()> on_stop_;
};

int ServeStdio(const kelvrin::mcp::Server& server, StopSignal& stop) {
  int wake[2];
  if (pipe(wake) != 0) {
    std::cerr << "MCP server error: pipe failed\n";
    return 1;
  }
  stop.OnStop([w = wake[1]] {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(w, &b, 1);
  });
  kelvrin::Error err = kelvrin::mcp::ServeStdio(server, STDIN_FILENO, STDOUT_FILENO, stop.ctx(), wake[0]);
  if (err) {
    std::cerr << "MCP server error: " << err.message() << "\n";
    return 1;
  }
  return 0;
}

// Serves until a stop signal (0 is returned: the caller ends the process by
// that signal) or an error (1).
int ServeHTTP(const kelvrin::mcp::Server& server, const std::string& addr,
              const kelvrin::mcp::HttpOptions& options, StopSignal& stop) {
  std::cerr << "kelvrin-mcp serving MCP over streamable HTTP at " << addr << "\n";
  kelvrin::mcp::HttpTransport http(server, "/mcp", options);
  stop.OnStop([&http] { http.Stop(); });
  kelvrin::Error err = http.Bind(addr);
  if (!err && !kelvrin::mcp::IsLoopbackHost(http.host())) {
    // The transport has no authentication of its own: anyone who can reach
    // the address can run every tool with the user's credentials.
    std::cerr << "warning: serving MCP without authentication on " << http.host()
              << ", which is reachable beyond this machine\n";
  }
  if (!err) {
    if (stop.ctx().Done()) http.Stop();  // a signal that came while binding
    err = http.Serve();
  }
  stop.OnStop(nullptr);
  if (err && !stop.ctx().Done()) {
    std::cerr << "MCP server error: " << err.message() << "\n";
    return 1;
  }
  return 0;
}

// What a limit that is negative is told; 0 is the way to say "none".
constexpr const char* kNegativeLimit = "must not be negative (0 means no limit)";

// A duration from the environment variable, else `fallback`; "0" is zero.
kelvrin::Result<nanoseconds> EnvDuration(const char* name, nanoseconds fallback) {
  std::string raw(kelvrin::strings::TrimSpace(kelvrin::strings::Getenv(name)));
  if (raw.empty()) return fallback;
  if (raw == "0") return nanoseconds(0);
  auto d = kelvrin::textfmt::ParseDuration(raw);
  if (!d || d->count() < 0) {
    return kelvrin::Error(std::string("invalid ") + name + " " + kelvrin::textfmt::Quote(raw) + ": " +
                          (d ? kNegativeLimit : d.error().message()));
  }
  return *d;
}

// Ends the process at once: calls that did not end within the shutdown
// bound may still hold the server's objects. Whatever mirrored command is
// still running goes with it. With a signal, the process ends by that
// signal, as it would have without a handler of its own.
[[noreturn]] void Exit(int status, int sig = 0) {
  kelvrin::mcp::cmdmirror::KillRunningCommands();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (sig != 0) {
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    status = 128 + sig;  // not reached
  }
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  kelvrin::textfmt::StandardStreamsGuard guard;
  // Blocked before any thread starts, so that only the watcher takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto limits = std::make_shared<kelvrin::mcp::cmdmirror::RunLimits>();
  std::unique_ptr<kelvrin::mcp::Server> server = kelvrin::mcp::NewServer();
  kelvrin::mcp::RegisterTools(*server, limits);

  std::string defaultTransport = kelvrin::strings::Getenv("KELVRIN_MCP_TRANSPORT");
  if (defaultTransport.empty()) defaultTransport = "stdio";
  kelvrin::mcp::HttpOptions httpOptions;
  auto runTimeout = EnvDuration("KELVRIN_MCP_RUN_TIMEOUT", limits->time_limit);
  auto sessionIdle = EnvDuration("KELVRIN_MCP_SESSION_IDLE", httpOptions.session_idle);
  for (const auto* r : {&runTimeout, &sessionIdle}) {
    if (!r->ok()) {
      std::cerr << r->error().message() << "\n";
      return 2;
    }
  }
  kelvrin::flagset::FlagSet fs(argc > 0 ? argv[0] : "kelvrin-mcp");
  std::string transport, addr;
  nanoseconds runLimit{}, idle{};
  fs.StringVar(&transport, "transport", defaultTransport, "MCP transport: stdio | http");
  fs.StringVar(&addr, "addr", "127.0.0.1:7777",
               "bind address for http transport (host:port or :port)");
  fs.DurationVar(&runLimit, "run-timeout", *runTimeout,
                 "time limit of each mirrored command run, 0 for none (env KELVRIN_MCP_RUN_TIMEOUT)");
  fs.DurationVar(&idle, "session-idle", *sessionIdle,
                 "http transport: a session unused this long expires, 0 for never (env KELVRIN_MCP_SESSION_IDLE)");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (kelvrin::Error err = fs.Parse(args)) {
    return err.Is(kelvrin::flagset::ErrHelp()) ? 0 : 2;
  }
  for (auto [name, value] : {std::pair{"run-timeout", runLimit}, std::pair{"session-idle", idle}}) {
    if (value.count() < 0) {
      fs.Print(std::string("invalid value ") + kelvrin::textfmt::Quote(kelvrin::textfmt::FormatDuration(value)) +
               " for flag -" + name + ": " + kNegativeLimit + "\n");
      fs.PrintUsage();
      return 2;
    }
  }
  limits->time_limit = runLimit;
  httpOptions.session_idle = idle.count() > 0
                                 ? std::chrono::duration_cast<std::chrono::milliseconds>(idle)
                                 : std::chrono::hours(24 * 365 * 100);  // no expiry


  std::string mode = kelvrin::strings::ToLower(transport);
  if (mode == "http") {
    StopSignal& stop = StopSignal::Watch(stopSignals);
    int status = ServeHTTP(*server, addr, httpOptions, stop);
    Exit(status, status == 0 ? stop.signal() : 0);
  }
  if (mode == "stdio") Exit(ServeStdio(*server, StopSignal::Watch(stopSignals)));
  std::cerr << "unknown --transport " << kelvrin::textfmt::Quote(transport)
            << " (supported: stdio, http)\n";
  return 2;
}
