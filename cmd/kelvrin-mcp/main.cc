// kelvrin-mcp: the MCP server that offers the kelvrin toolkit to coding
// agents, over standard input and output or over streamable HTTP.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/cliutil/context.h"
#include "internal/flagset/flagset.h"
#include "internal/mcp/http.h"
#include "internal/mcp/register.h"
#include "internal/mcp/stdio.h"
#include "internal/textfmt/textfmt.h"

namespace {

int ServeStdio(const kelvrin::mcp::Server& server) {
  // SIGINT and SIGTERM cancel serving; a helper thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int wake[2];
  if (pipe(wake) != 0) {
    std::cerr << "MCP server error: pipe failed\n";
    return 1;
  }
  kelvrin::cliutil::Context stop;
  std::thread([&stopSignals, &stop, w = wake[1]] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    stop.Cancel();
    char b = 1;
    [[maybe_unused]] ssize_t n = write(w, &b, 1);
  }).detach();
  kelvrin::Error err = kelvrin::mcp::ServeStdio(server, STDIN_FILENO, STDOUT_FILENO, stop, wake[0]);
  if (err) {
    std::cerr << "MCP server error: " << err.message() << "\n";
    return 1;
  }
  return 0;
}

int ServeHTTP(const kelvrin::mcp::Server& server, const std::string& addr) {
  std::cerr << "kelvrin-mcp serving MCP over streamable HTTP at " << addr << "\n";
  kelvrin::mcp::HttpTransport http(server);
  kelvrin::Error err = http.Bind(addr);
  if (!err && !kelvrin::mcp::IsLoopbackHost(http.host())) {
    // The transport has no authentication of its own: anyone who can reach
    // the address can run every tool with the user's credentials.
    std::cerr << "warning: serving MCP without authentication on " << http.host()
              << ", which is reachable beyond this machine\n";
  }
  if (!err) err = http.Serve();
  if (err) {
    std::cerr << "MCP server error: " << err.message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<kelvrin::mcp::Server> server = kelvrin::mcp::NewServer();
  kelvrin::mcp::RegisterTools(*server);

  std::string defaultTransport = kelvrin::strings::Getenv("KELVRIN_MCP_TRANSPORT");
  if (defaultTransport.empty()) defaultTransport = "stdio";
  kelvrin::flagset::FlagSet fs(argc > 0 ? argv[0] : "kelvrin-mcp");
  std::string transport, addr;
  fs.StringVar(&transport, "transport", defaultTransport, "MCP transport: stdio | http");
  fs.StringVar(&addr, "addr", "127.0.0.1:7777",
               "bind address for http transport (host:port or :port)");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (kelvrin::Error err = fs.Parse(args)) {
    return err.Is(kelvrin::flagset::ErrHelp()) ? 0 : 2;
  }

  std::string mode = kelvrin::strings::ToLower(transport);
  if (mode == "http") return ServeHTTP(*server, addr);
  if (mode == "stdio") return ServeStdio(*server);
  std::cerr << "unknown --transport " << kelvrin::textfmt::Quote(transport)
            << " (supported: stdio, http)\n";
  return 2;
}
