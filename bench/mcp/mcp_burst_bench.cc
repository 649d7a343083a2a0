// Memory of the built kelvrin-mcp after a burst of large answers: what the
// server holds once it is idle again.
//
// A store of RECORDS records of about 64 KB makes `SELECT data FROM
// resources` an answer of about 2.6 MB (40 records). Over HTTP, CLIENTS
// clients (default 16), each with its own session and kept-alive
// connection, ask for it CALLS times (default 3) one after the other, all at
// once; over stdio the same number of calls are sent at once on the pipe.
// For each burst: its time, the server's processor time (user and system)
// during it, the server's resident memory before it, its peak, and
// what it holds 0.1, 0.5, 2 and 5 seconds after the last answer arrived
// (the private part of it in brackets), read from /proc/PID/status. The
// burst repeats ROUNDS times (default 3) on the same server.
//
//   mcp_burst_bench [--clients N] [--calls N] [--rounds N] [--records N] [--mcp PATH]
//
// Google Benchmark options (--benchmark_*), which scripts/bench.sh passes to
// every benchmark, are ignored.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/store/store_testing.h"
#include "tests/support/piped_program.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"

namespace {

namespace kt = kelvrin::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";

std::string SqlCall(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"sql","arguments":{"query":"SELECT data FROM resources"}}})";
}

// One field of /proc/PID/status in KiB; -1 when unreadable.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024; }

// The processor time the process used so far, user and system, in seconds.
std::pair<double, double> CpuSeconds(pid_t pid) {
  const kt::CpuTicks ticks = kt::ProcessCpuTicks(pid);
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(ticks.user) / tick, static_cast<double>(ticks.system) / tick};
}

std::string SessionOf(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("mcp-session-id: ");
  return at == std::string::npos ? "" : head.substr(at + 16, 32);
}

// Resets the peak (VmHWM) so that each burst shows its own.
void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The figures of one burst; `burst` makes it and returns the answer bytes
// of one call (0 on failure).
void Measure(const char* name, pid_t pid, int rounds, const std::function<size_t()>& burst) {
  for (int r = 0; r < rounds; ++r) {
    const long before = StatusKiB(pid, "VmRSS");
    ResetPeak(pid);
    const auto cpu0 = CpuSeconds(pid);
    const auto t0 = Clock::now();
    const size_t answer = burst();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto cpu1 = CpuSeconds(pid);
    const long peak = StatusKiB(pid, "VmHWM");
    if (answer == 0) {
      std::printf("%-6s round %d failed\n", name, r + 1);
      return;
    }
    const auto end = Clock::now();
    std::string after;
    for (double at : {0.1, 0.5, 2.0, 5.0}) {
      std::this_thread::sleep_until(end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
      char buf[64];
      std::snprintf(buf, sizeof buf, "  %.1f s %5.1f (%4.1f)", at, MiB(StatusKiB(pid, "VmRSS")), MiB(StatusKiB(pid, "RssAnon")));
      after += buf;
    }
    std::printf("%-6s round %d: answers of %.2f MB in %5.2f s, CPU user %5.2f s sys %5.2f s; MiB before %5.1f, peak %6.1f; "
                "after:%s\n",
                name, r + 1, static_cast<double>(answer) / 1e6, seconds, cpu1.first - cpu0.first,
                cpu1.second - cpu0.second, MiB(before), MiB(peak), after.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int clients = 16, calls = 3, rounds = 3, records = 40;
  std::string mcp = KELVRIN_MCP_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](int& into) {
      if (i + 1 < argc) into = std::max(1, std::atoi(argv[++i]));
    };
    if (a == "--clients") {
      number(clients);
    } else if (a == "--calls") {
      number(calls);
    } else if (a == "--rounds") {
      number(rounds);
    } else if (a == "--records") {
      number(records);
    } else if (a == "--mcp" && i + 1 < argc) {
      mcp = argv[++i];
    } else if (a.rfind("--benchmark_", 0) != 0) {
      std::fprintf(stderr, "usage: mcp_burst_bench [--clients N] [--calls N] [--rounds N] [--records N] [--mcp PATH]\n");
      return 2;
    }
  }

  kt::Sandbox sb;
  if (auto err = kelvrin::store::testing::StoreBulkRecords(sb.data_home() + "/kelvrin/data.db", records, 64000)) {
    std::fprintf(stderr, "mcp_burst_bench: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%d clients x %d calls of `SELECT data FROM resources` over %d records of 64 KB\n", clients, calls, records);

  {
    kt::Process server = sb.Start(mcp, {"-transport", "http", "-addr", "127.0.0.1:0"});
    const int port = kt::ServingPort(server);
    if (port == 0) {
      std::fprintf(stderr, "mcp_burst_bench: the server never accepted\n");
      return 1;
    }
    Measure("http", server.pid(), rounds, [&]() -> size_t {
      std::atomic<size_t> answer{0};
      std::atomic<bool> failed{false};
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
          kt::RawHttpConn conn(port);
          if (!conn.Send(kt::McpPostText(kInitialize)) || !conn.ReadUntil("\r\n\r\n")) return void(failed = true);
          const std::string session = SessionOf(conn.received());
          if (conn.Response().first != 200) return void(failed = true);
          for (int k = 0; k < calls; ++k) {
            if (!conn.Send(kt::McpPostText(SqlCall(2 + k), session))) return void(failed = true);
            auto [status, body] = conn.Response();
            if (status != 200 || body.find("\"isError\":true") != std::string::npos) return void(failed = true);
            answer = body.size();
          }
        });
      }
      for (auto& t : threads) t.join();
      return failed ? 0 : answer.load();
    });
    server.Kill();
  }
  {
    kt::PipedProgram server(mcp, {.env = sb.BaseEnv(), .work_dir = sb.work_dir(), .stderr_to_null = true});
    if (server.pid() < 0) {
      std::fprintf(stderr, "mcp_burst_bench: %s\n", server.error().c_str());
      return 1;
    }
    bool ok = server.WriteAll(std::string(kInitialize) + "\n") && server.ReadLine(kt::kWait).has_value();
    if (ok) {
      Measure("stdio", server.pid(), rounds, [&]() -> size_t {
        std::string all;
        for (int k = 0; k < clients * calls; ++k) all += SqlCall(2 + k) + "\n";
        if (!server.WriteAll(all)) return 0;
        size_t answer = 0;
        for (int k = 0; k < clients * calls; ++k) {
          auto line = server.ReadLine(kt::kWait);
          if (!line || line->find("\"isError\":true") != std::string::npos) return 0;
          answer = line->size();
        }
        return answer;
      });
    }
  }
  return 0;
}
