// kelvrin-mcp: the MCP server that offers the kelvrin toolkit to coding
// agents, over standard input and output or over streamable HTTP.
//
// Both transports stop on SIGINT and SIGTERM: running calls are cancelled
// (their child processes killed, their queries interrupted), the server
// waits a few seconds at most for them, and exits with status 1. A stdio
// server also ends, with status 0, when its input ends.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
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

// Takes SIGINT and SIGTERM on a helper thread: the first cancels `stop` and
// runs `on_stop`. The signals must already be blocked in every thread.
void WatchStopSignals(const sigset_t& signals, kelvrin::cliutil::Context& stop,
                      std::function<void()> on_stop) {
  std::thread([signals, &stop, on_stop = std::move(on_stop)] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop.Cancel();
    on_stop();
  }).detach();
}

int ServeStdio(const kelvrin::mcp::Server& server, const sigset_t& signals) {
  int wake[2];
  if (pipe(wake) != 0) {
    std::cerr << "MCP server error: pipe failed\n";
    return 1;
  }
  kelvrin::cliutil::Context stop;
  WatchStopSignals(signals, stop, [w = wake[1]] {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(w, &b, 1);
  });
  kelvrin::Error err = kelvrin::mcp::ServeStdio(server, STDIN_FILENO, STDOUT_FILENO, stop, wake[0]);
  if (err) {
    std::cerr << "MCP server error: " << err.message() << "\n";
    return 1;
  }
  return 0;
}

int ServeHTTP(const kelvrin::mcp::Server& server, const std::string& addr,
              const kelvrin::mcp::HttpOptions& options, const sigset_t& signals) {
  std::cerr << "kelvrin-mcp serving MCP over streamable HTTP at " << addr << "\n";
  kelvrin::mcp::HttpTransport http(server, "/mcp", options);
  kelvrin::cliutil::Context stop;
  WatchStopSignals(signals, stop, [&http] { http.Stop(); });
  kelvrin::Error err = http.Bind(addr);
  if (!err && !kelvrin::mcp::IsLoopbackHost(http.host())) {
    // The transport has no authentication of its own: anyone who can reach
    // the address can run every tool with the user's credentials.
    std::cerr << "warning: serving MCP without authentication on " << http.host()
              << ", which is reachable beyond this machine\n";
  }
  if (!err) {
    if (stop.Done()) http.Stop();  // a signal that came while binding
    err = http.Serve();
  }
  if (!err && stop.Done()) err = stop.Err();
  if (err) {
    std::cerr << "MCP server error: " << err.message() << "\n";
    return 1;
  }
  return 0;
}

// A duration from the environment variable, else `fallback`; "0" is zero.
kelvrin::Result<nanoseconds> EnvDuration(const char* name, nanoseconds fallback) {
  std::string raw(kelvrin::strings::TrimSpace(kelvrin::strings::Getenv(name)));
  if (raw.empty()) return fallback;
  if (raw == "0") return nanoseconds(0);
  auto d = kelvrin::textfmt::ParseDuration(raw);
  if (!d) return kelvrin::Error(std::string("invalid ") + name + " " + kelvrin::textfmt::Quote(raw) + ": " + d.error().message());
  return *d;
}

// Ends the process at once: calls that did not end within the shutdown
// bound may still hold the server's objects. Whatever mirrored command is
// still running goes with it.
[[noreturn]] void Exit(int status) {
  kelvrin::mcp::cmdmirror::KillRunningCommands();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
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
  limits->time_limit = runLimit;
  httpOptions.session_idle = idle.count() > 0
                                 ? std::chrono::duration_cast<std::chrono::milliseconds>(idle)
                                 : std::chrono::hours(24 * 365 * 100);  // no expiry


  std::string mode = kelvrin::strings::ToLower(transport);
  if (mode == "http") Exit(ServeHTTP(*server, addr, httpOptions, stopSignals));
  if (mode == "stdio") Exit(ServeStdio(*server, stopSignals));
  std::cerr << "unknown --transport " << kelvrin::textfmt::Quote(transport)
            << " (supported: stdio, http)\n";
  return 2;
}
