#include "internal/mcp/program.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <utility>

#include "internal/base/sanitized.h"
#include "internal/base/strings.h"
#include "internal/base/thread.h"
#include "internal/cliutil/run_context.h"
#include "internal/cliutil/url.h"
#include "internal/flagset/flagset.h"
#include "internal/mcp/cmdmirror/runner.h"
#include "internal/mcp/hand_back.h"
#include "internal/mcp/http.h"
#include "internal/mcp/localdata.h"
#include "internal/mcp/query_workers.h"
#include "internal/mcp/register.h"
#include "internal/mcp/stdio.h"
#include "internal/textfmt/controls.h"
#include "internal/textfmt/error_text.h"
#include "internal/textfmt/terminal_guard.h"
#include "internal/textfmt/textfmt.h"

// Built with AddressSanitizer, the program looks for leaks itself as it
// ends: it ends by _exit or by the stop signal, past the sanitizer's own
// check at exit.
#if KELVRIN_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace kelvrin::mcp {

using std::chrono::nanoseconds;

StopSignal& StopSignal::Watch(const sigset_t& signals) {
  auto* s = new StopSignal();
  if (base::StartThread([s, signals] {
        int sig = 0;
        sigwait(&signals, &sig);
        s->Fire(sig);
      })) {
    // No thread to wait for them: the signals end the process as they
    // would without a watcher of their own.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
  return *s;
}

int StopSignal::signal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signal_;
}

void StopSignal::OnStop(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(mu_);
  on_stop_ = std::move(f);
  if (signal_ != 0 && on_stop_) on_stop_();
}

void StopSignal::Fire(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  signal_ = sig;
  ctx_.Cancel();
  if (on_stop_) on_stop_();
}

namespace {

// What a limit that is negative is told; 0 is the way to say "none".
constexpr const char* kNegativeLimit = "must not be negative (0 means no limit)";

// A duration from the environment variable, else `fallback`; "0" is zero.
Result<nanoseconds> EnvDuration(const base::Environment& env, const char* name, nanoseconds fallback) {
  std::string raw(strings::TrimSpace(env.Get(name)));
  if (raw.empty()) return fallback;
  if (raw == "0") return nanoseconds(0);
  auto d = textfmt::ParseDuration(raw);
  if (!d || d->count() < 0) {
    return Error(std::string("invalid ") + name + " " + textfmt::Quote(raw) + ": " +
                 (d ? kNegativeLimit : d.error().message()));
  }
  return *d;
}

}  // namespace

SettingsOrExit ReadSettings(std::string_view program, const std::vector<std::string>& args,
                            const base::Environment& env, const ProgramDefaults& defaults,
                            std::ostream& err) {
  SettingsOrExit out;
  out.exit_status = 2;
  std::string defaultTransport = env.Get("KELVRIN_MCP_TRANSPORT");
  if (defaultTransport.empty()) defaultTransport = "stdio";
  auto runTimeout = EnvDuration(env, "KELVRIN_MCP_RUN_TIMEOUT", defaults.run_limit);
  auto sessionIdle = EnvDuration(env, "KELVRIN_MCP_SESSION_IDLE", defaults.session_idle);
  for (const auto* r : {&runTimeout, &sessionIdle}) {
    if (!r->ok()) {
      err << r->error().message() << "\n";
      return out;
    }
  }
  if (auto queryLimit = QueryTimeLimit(env); !queryLimit) {
    err << queryLimit.error().message() << "\n";
    return out;
  }
  auto bodyTime = EnvMilliseconds(env, "KELVRIN_MCP_BODY_TIMEOUT", defaults.body_time);
  auto writeTime = EnvMilliseconds(env, "KELVRIN_MCP_WRITE_TIMEOUT", defaults.write_time);
  for (const auto* r : {&bodyTime, &writeTime}) {
    if (!r->ok()) {
      err << r->error().message() << "\n";
      return out;
    }
  }
  flagset::FlagSet fs{std::string(program)};
  fs.SetOutput([&err](std::string_view text) { err << text; });
  std::string transport, addr;
  nanoseconds runLimit{}, idle{};
  fs.StringVar(&transport, "transport", defaultTransport, "MCP transport: stdio | http");
  fs.StringVar(&addr, "addr", "127.0.0.1:7777",
               "bind address for http transport (host:port or :port)");
  fs.DurationVar(&runLimit, "run-timeout", *runTimeout,
                 "time limit of each mirrored command run, 0 for none (env KELVRIN_MCP_RUN_TIMEOUT)");
  fs.DurationVar(&idle, "session-idle", *sessionIdle,
                 "http transport: a session unused this long expires, 0 for never (env KELVRIN_MCP_SESSION_IDLE)");
  if (Error e = fs.Parse(args)) {
    out.exit_status = e.Is(flagset::ErrHelp()) ? 0 : 2;
    return out;
  }
  for (auto [name, value] : {std::pair{"run-timeout", runLimit}, std::pair{"session-idle", idle}}) {
    if (value.count() < 0) {
      fs.Print(std::string("invalid value ") + textfmt::Quote(textfmt::FormatDuration(value)) +
               " for flag -" + name + ": " + kNegativeLimit + "\n");
      fs.PrintUsage();
      return out;
    }
  }
  std::string mode = strings::ToLower(transport);
  if (mode != "http" && mode != "stdio") {
    err << "unknown --transport " << textfmt::Quote(transport) << " (supported: stdio, http)\n";
    return out;
  }
  out.settings = ProgramSettings{
      .transport = mode,
      .addr = addr,
      .run_limit = runLimit,
      .session_idle = idle.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(idle)
                                       : std::chrono::hours(24 * 365 * 100),  // no expiry
      .body_time = *bodyTime,
      .write_time = *writeTime,
  };
  out.exit_status = 0;
  return out;
}

namespace {

int ServeStdioUntilStopped(const Server& server, StopSignal& stop, StdioOptions options) {
  int wake[2];
  if (pipe(wake) != 0) {
    std::cerr << "MCP server error: pipe failed\n";
    return 1;
  }
  stop.OnStop([w = wake[1]] {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(w, &b, 1);
  });
  Error err = ServeStdio(server, STDIN_FILENO, STDOUT_FILENO, stop.ctx(), wake[0], std::move(options));
  if (err) {
    std::cerr << "MCP server error: " << textfmt::ErrorText(err, textfmt::StderrIsTerminal()) << "\n";
    return 1;
  }
  return 0;
}

// Serves until a stop signal (0 is returned: the caller ends the process by
// that signal) or an error (1).
int ServeHTTPUntilStopped(const Server& server, const std::string& addr, const HttpOptions& options,
                          StopSignal& stop) {
  HttpTransport http(server, "/mcp", options);
  stop.OnStop([&http] { http.Stop(); });
  Error err = http.Bind(addr);
  // Said once bound, with the port it got (for ":0" one the system chose).
  if (!err) {
    std::cerr << "kelvrin-mcp serving MCP over streamable HTTP at "
              << textfmt::Outside(http.address(), textfmt::StderrIsTerminal()) << "\n";
  }
  if (!err && !cliutil::IsLoopbackHost(http.host())) {
    // The transport has no authentication of its own: anyone who can reach
    // the address can run every tool with the user's credentials.
    std::cerr << "warning: serving MCP without authentication on "
              << textfmt::Outside(http.host(), textfmt::StderrIsTerminal())
              << ", which is reachable beyond this machine\n";
  }
  if (!err) {
    if (stop.ctx().Done()) http.Stop();  // a signal that came while binding
    err = http.Serve();
  }
  stop.OnStop(nullptr);
  if (err && !stop.ctx().Done()) {
    std::cerr << "MCP server error: " << textfmt::ErrorText(err, textfmt::StderrIsTerminal()) << "\n";
    return 1;
  }
  return 0;
}

// Ends the process at once: calls that did not end within the shutdown
// bound may still hold the server's objects. Whatever mirrored command is
// still running goes with it. With a signal, the process ends by that
// signal, as it would have without a handler of its own.
[[noreturn]] void Exit(int status, int sig = 0) {
  cmdmirror::KillRunningCommands();
#if KELVRIN_UNDER_ASAN
  // What no thread and no object still reaches: the report goes where the
  // sanitizer's settings send it, and the program ends as it would have.
  __lsan_do_recoverable_leak_check();
#endif
  if (sig != 0) {
    cliutil::EndBySignal(sig);
    status = 128 + sig;  // not reached
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

int ProgramMain(int argc, char** argv) {
  // A query worker that the server started (query_workers.h): nothing of
  // the server's is set up.
  if (argc > 1 && std::string_view(argv[1]) == kWorkerArgument) RunQueryWorker(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  textfmt::StandardStreamsGuard guard;
  // Blocked before any thread starts, so that only the watcher takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The one read of the process environment: the settings, the tools and
  // the commands they start all take it from here.
  auto env = std::make_shared<const base::Environment>(base::Environment::FromProcess());
  auto limits = std::make_shared<cmdmirror::RunLimits>();
  HttpOptions httpOptions;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  SettingsOrExit read = ReadSettings(argc > 0 ? argv[0] : "kelvrin-mcp", args, *env,
                                     {.run_limit = limits->time_limit,
                                      .session_idle = httpOptions.session_idle,
                                      .body_time = httpOptions.body_time,
                                      .write_time = httpOptions.write_time},
                                     std::cerr);
  if (!read.settings) return read.exit_status;
  const ProgramSettings& settings = *read.settings;
  limits->time_limit = settings.run_limit;
  httpOptions.session_idle = settings.session_idle;
  httpOptions.body_time = settings.body_time;
  httpOptions.write_time = settings.write_time;
  // The tools are made once the settings hold: the query tools start a
  // worker ahead of their first call, which a program that only tells its
  // usage or refuses its options never makes.
  std::unique_ptr<Server> server = NewServer();
  RegisterTools(*server, env, limits);

  StopSignal& stop = StopSignal::Watch(stopSignals);
  // What a burst of calls freed goes back to the kernel once no call has
  // run for a moment.
  static HandBackWhenQuiet handBack;
  auto idle = [] { handBack.Idle(); };
  auto busy = [] { handBack.Busy(); };
  if (settings.transport == "http") {
    httpOptions.on_idle = idle;
    httpOptions.on_busy = busy;
    int status = ServeHTTPUntilStopped(*server, settings.addr, httpOptions, stop);
    Exit(status, status == 0 ? stop.signal() : 0);
  }
  StdioOptions stdioOptions;
  stdioOptions.on_idle = idle;
  stdioOptions.on_busy = busy;
  Exit(ServeStdioUntilStopped(*server, stop, std::move(stdioOptions)));
}

}  // namespace kelvrin::mcp
