// Processor time and memory of the built kelvrin-mcp: per call, and over a
// burst of large answers or of queries that end at the engine's memory bound.
//
// A store of RECORDS records of about 64 KB makes `SELECT data FROM
// resources` an answer of about 2.6 MB (40 records). On each transport:
//  - "small" and "large": the server's processor time per call of SINGLE x 5
//    `SELECT 1` calls and SINGLE large answers (default 40), one after the
//    other on one session;
//  - "large" bursts: over HTTP, CLIENTS clients (default 16), each with its
//    own session and kept-alive connection, ask for the large answer CALLS
//    times (default 3) one after the other, all at once; over stdio the same
//    number of calls are sent at once on the pipe;
//  - "group" bursts: CLIENTS sessions (calls at once on stdio) each run one
//    GROUP BY over 5,000,000 keys of its own making, which ends at the
//    engine's memory bound; with --stored-rows N, a GROUP BY over a table
//    of N distinct keys stored in the database instead (read through the
//    engine's map of the file).
// The server's figures count its query workers (its child processes) with
// it: their processor time, running or reaped, and their memory, summed.
// For each burst: its time, the server's processor time (user and system)
// during it, the server's resident memory before it, its peak, and what it
// holds 0.1, 0.5, 2 and 4 seconds after the last answer arrived (the
// private part of it in brackets), read from /proc/PID/status; and the
// peaks of its private memory and of the file pages it maps, sampled every
// few milliseconds during the burst (the peak resident memory counts a
// file's page once for each map of it: each connection maps the database;
// the proportional peak counts a page shared among the server and its
// workers, such as the program's own, once). Each burst
// repeats ROUNDS times (default 3; 0: per call figures only) on the same
// server.
//
// --group-bursts N makes only the "group" bursts, N of them on one server
// per transport, to show whether what the server holds after a burst
// levels off: after them a line compares the rise of what it held 4
// seconds after each burst over the later half of the bursts with the
// rise over the earlier half.
//
//   mcp_burst_bench [--clients N] [--calls N] [--rounds N] [--records N]
//                   [--single-calls N] [--group-bursts N] [--stored-rows N]
//                   [--mcp PATH] [--against PATH] [--server-env NAME=VALUE]...
//
// --mcp runs another build of the server; --against PATH runs this one and
// another build (the previous commit's) side by side: both are started,
// every figure is taken of each in turn (calls one after the other in
// chunks taken alternately), and each line names its build, so that a
// machine's load weighs on both alike. --server-env adds a variable to the
// servers' environment (such as MALLOC_CONF, to try another allocator
// setting).
// Google Benchmark options (--benchmark_*), which scripts/bench.sh passes to
// every benchmark, are ignored.
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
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

constexpr const char* kLargeQuery = "SELECT data FROM resources";
constexpr const char* kSmallQuery = "SELECT 1";
// A query that ends at the engine's memory bound: a GROUP BY over 5,000,000
// keys of its own making.
constexpr const char* kGroupByQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<5000000) "
    "SELECT count(*) FROM (SELECT x||'k' AS k FROM c GROUP BY k)";

// The same over a stored table of distinct keys (--stored-rows).
constexpr const char* kStoredGroupByQuery = "SELECT count(*) FROM (SELECT k FROM stored GROUP BY k)";

std::string SqlCall(int id, const char* query = kLargeQuery) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"sql","arguments":{"query":")" + query + R"("}}})";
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

// The process's proportional share of the memory it maps (Pss of
// /proc/PID/smaps_rollup) in KiB: a page it shares with others counts
// the part of it that is its own, so summed over the server and its
// workers the program's pages count once. -1 when unreadable.
long PssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "Pss:") == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

long FamilyPssKiB(pid_t pid) {
  long sum = PssKiB(pid);
  for (pid_t child : kt::ChildProcesses(pid)) sum += std::max(0L, PssKiB(child));
  return sum;
}

// A field of /proc/PID/status summed over the process and its children
// (the query workers of a server that has them).
long FamilyKiB(pid_t pid, const std::string& field) {
  long sum = StatusKiB(pid, field);
  for (pid_t child : kt::ChildProcesses(pid)) sum += std::max(0L, StatusKiB(child, field));
  return sum;
}

// The processor time the process and its children (running or reaped) used
// so far, user and system, in seconds.
std::pair<double, double> CpuSeconds(pid_t pid) {
  const kt::CpuTicks ticks = kt::ProcessFamilyCpuTicks(pid);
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

// A build of the server under measure: its name on each line and its
// process.
struct Subject {
  std::string name;
  pid_t pid = -1;
};

// ROUNDS rounds of the figures of one burst, each round taken of every
// subject in turn; `burst` makes it on the subject and returns the answer
// bytes of one call (0 on failure).
// Returns, per subject, the resident memory held 4 seconds after each
// round's burst (MiB).
std::vector<std::vector<double>> Measure(const std::string& name, const std::vector<Subject>& subjects, int rounds,
                                         const std::function<size_t(size_t subject)>& burst) {
  std::vector<std::vector<double>> held(subjects.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < subjects.size(); ++i) {
      const pid_t pid = subjects[i].pid;
      const long before = FamilyKiB(pid, "VmRSS");
      ResetPeak(pid);
      for (pid_t child : kt::ChildProcesses(pid)) ResetPeak(child);
      const auto cpu0 = CpuSeconds(pid);
      const auto t0 = Clock::now();
      // Peaks of the private memory and of the mapped file pages.
      std::atomic<bool> sampling{true};
      long peak_anon = 0, peak_file = 0, peak_family = 0, peak_pss = 0;
      std::thread sampler([&] {
        while (sampling) {
          peak_anon = std::max(peak_anon, FamilyKiB(pid, "RssAnon"));
          peak_file = std::max(peak_file, FamilyKiB(pid, "RssFile"));
          peak_family = std::max(peak_family, FamilyKiB(pid, "VmRSS"));
          peak_pss = std::max(peak_pss, FamilyPssKiB(pid));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      const size_t answer = burst(i);
      sampling = false;
      sampler.join();
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      const auto cpu1 = CpuSeconds(pid);
      const long peak = StatusKiB(pid, "VmHWM");
      peak_family = std::max(peak_family, FamilyKiB(pid, "VmRSS"));
      // Each process's own peak, summed: at least what they held at once.
      const long peaks = FamilyKiB(pid, "VmHWM");
      if (answer == 0) {
        std::printf("%-12s %s round %d failed\n", name.c_str(), subjects[i].name.c_str(), r + 1);
        return held;
      }
      const auto end = Clock::now();
      std::string after;
      double rss = 0;
      for (double at : {0.1, 0.5, 2.0, 4.0}) {
        std::this_thread::sleep_until(end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
        rss = MiB(FamilyKiB(pid, "VmRSS"));
        char buf[64];
        std::snprintf(buf, sizeof buf, "  %.1f s %5.1f (%4.1f)", at, rss, MiB(FamilyKiB(pid, "RssAnon")));
        after += buf;
      }
      held[i].push_back(rss);
      std::printf("%-12s %s round %d: answers of %.2f MB in %5.2f s, CPU user %5.2f s sys %5.2f s; MiB before %5.1f, peak %6.1f "
                  "(private %6.1f, mapped file %6.1f, proportional %6.1f; the server alone %6.1f, each process's peak summed %6.1f); after:%s\n",
                  name.c_str(), subjects[i].name.c_str(), r + 1, static_cast<double>(answer) / 1e6, seconds,
                  cpu1.first - cpu0.first, cpu1.second - cpu0.second, MiB(before), MiB(std::max(peak, peak_family)),
                  MiB(peak_anon), MiB(peak_file), MiB(peak_pss), MiB(peak), MiB(peaks), after.c_str());
    }
  }
  return held;
}

// The server's processor time per call (user + system, in milliseconds) of
// `calls` calls made one after the other, of each subject: in ten chunks,
// the subjects taking turns at each. `call` makes one on the subject and
// returns false on failure.
void PerCall(const std::string& name, const std::vector<Subject>& subjects, int calls,
             const std::function<bool(size_t subject)>& call) {
  constexpr int kChunks = 10;
  struct Sum {
    double user = 0, sys = 0, wall = 0;
  };
  std::vector<Sum> sums(subjects.size());
  for (int chunk = 0; chunk < kChunks; ++chunk) {
    const int n = calls / kChunks + (chunk < calls % kChunks ? 1 : 0);
    for (size_t i = 0; i < subjects.size(); ++i) {
      const auto cpu0 = CpuSeconds(subjects[i].pid);
      const auto t0 = Clock::now();
      for (int k = 0; k < n; ++k) {
        if (!call(i)) {
          std::printf("%-12s %s failed\n", name.c_str(), subjects[i].name.c_str());
          return;
        }
      }
      const auto cpu1 = CpuSeconds(subjects[i].pid);
      sums[i].wall += std::chrono::duration<double>(Clock::now() - t0).count();
      sums[i].user += cpu1.first - cpu0.first;
      sums[i].sys += cpu1.second - cpu0.second;
    }
  }
  for (size_t i = 0; i < subjects.size(); ++i) {
    const Sum& t = sums[i];
    std::printf("%-12s %s %d calls one after the other: CPU per call %7.3f ms (user %7.3f sys %7.3f), %7.3f ms each\n",
                name.c_str(), subjects[i].name.c_str(), calls, 1e3 * (t.user + t.sys) / calls, 1e3 * t.user / calls,
                1e3 * t.sys / calls, 1e3 * t.wall / calls);
  }
  if (subjects.size() == 2 && sums[1].user + sums[1].sys > 0) {
    std::printf("%-12s CPU per call, this against other: %.2fx\n", name.c_str(),
                (sums[0].user + sums[0].sys) / (sums[1].user + sums[1].sys));
  }
}

// The slope of a least-squares line through `v[from..to)` against the
// index: MiB per burst.
double Slope(const std::vector<double>& v, size_t from, size_t to) {
  const double n = static_cast<double>(to - from);
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t k = from; k < to; ++k) {
    const double x = static_cast<double>(k);
    sx += x, sy += v[k], sxx += x * x, sxy += x * v[k];
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// Whether the memory held after each burst levels off: the trend over the
// later half of the bursts against the earlier half (least-squares slopes,
// which a single step weighs on less than the ends would). It levels off
// when the later half rises at most a quarter as fast; memory kept by
// every burst alike rises as fast in both.
void Verdict(const std::string& name, const std::vector<Subject>& subjects,
             const std::vector<std::vector<double>>& held) {
  for (size_t i = 0; i < subjects.size(); ++i) {
    const std::vector<double>& v = held[i];
    if (v.size() < 4) continue;
    const size_t half = v.size() / 2;
    const double early = Slope(v, 0, half), late = Slope(v, half, v.size());
    const auto [low, high] = std::minmax_element(v.begin() + static_cast<long>(half), v.end());
    const bool levels = late <= 0 || late * 4 <= std::max(early, 0.0);
    std::printf("%-12s %s held after %zu bursts: %.1f -> %.1f MiB after the first half, %.1f -> %.1f (%.1f-%.1f) over the later half; "
                "MiB per 100 bursts: %+.1f in the first half, %+.1f in the later: %s\n",
                name.c_str(), subjects[i].name.c_str(), v.size(), v.front(), v[half - 1], v[half], v.back(), *low, *high,
                100 * early, 100 * late, levels ? "levels off" : "still rises");
  }
}

// Whether the server closed the kept-alive connection `fd` while it was
// idle: it is readable and the read would find its end (or an error), with
// no answer waiting.
bool ClosedWhileIdle(int fd) {
  pollfd readable{fd, POLLIN, 0};
  if (poll(&readable, 1, 0) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// A client with its own session on a kept-alive HTTP connection. The server
// closes a connection idle for some seconds (its session lives on): with
// --against, a chunk of the other build's calls may outlast that, so a call
// finding its connection closed makes a new one for the same session first.
// That costs the server one accept, at most once a chunk.
class HttpClient {
 public:
  explicit HttpClient(int port) : port_(port), conn_(std::make_unique<kt::RawHttpConn>(port)) {
    if (!conn_->Send(kt::McpPostText(kInitialize)) || !conn_->ReadUntil("\r\n\r\n")) return;
    session_ = SessionOf(conn_->received());
    ok_ = conn_->Response().first == 200;
  }
  // The answer's bytes; 0 on failure, or on a tool error unless `errors`.
  size_t Call(int id, const char* query, bool errors) {
    if (!ok_) return 0;
    if (ClosedWhileIdle(conn_->fd())) conn_ = std::make_unique<kt::RawHttpConn>(port_);
    if (!conn_->Send(kt::McpPostText(SqlCall(id, query), session_))) return 0;
    // A query that waits for its turn and then runs to its time limit
    // answers after more than the connection's own wait for a first byte.
    pollfd readable{conn_->fd(), POLLIN, 0};
    (void)poll(&readable, 1, 120 * 1000);
    auto [status, body] = conn_->Response();
    if (status != 200 || (!errors && body.find("\"isError\":true") != std::string::npos)) {
      std::fprintf(stderr, "mcp_burst_bench: HTTP %d: %.200s%s%s\n", status, body.c_str(),
                   status == -1 ? " " : "", status == -1 ? conn_->ending().c_str() : "");
      return 0;
    }
    return body.size();
  }

 private:
  int port_;
  std::unique_ptr<kt::RawHttpConn> conn_;
  std::string session_;
  bool ok_ = false;
};

// `clients` clients at once, each making `calls` calls of `query` one after
// the other; the bytes of one answer (0 on failure).
size_t HttpBurst(int port, int clients, int calls, const char* query, bool errors) {
  std::atomic<size_t> answer{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      HttpClient client(port);
      for (int k = 0; k < calls; ++k) {
        const size_t bytes = client.Call(2 + k, query, errors);
        if (bytes == 0) return void(failed = true);
        answer = bytes;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed ? 0 : answer.load();
}

// `count` calls of `query` sent at once on the pipe.
size_t StdioBurst(kt::PipedProgram& server, int count, const char* query, bool errors) {
  std::string all;
  for (int k = 0; k < count; ++k) all += SqlCall(2 + k, query) + "\n";
  if (!server.WriteAll(all)) return 0;
  size_t answer = 0;
  for (int k = 0; k < count; ++k) {
    // Queries that wait for their turn and then run to their time limit.
    auto line = server.ReadLine(4 * kt::kWait);
    if (!line || (!errors && line->find("\"isError\":true") != std::string::npos)) return 0;
    answer = line->size();
  }
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int clients = 16, calls = 3, rounds = 3, records = 40, single_calls = 40, group_bursts = 0, stored_rows = 0;
  std::string mcp = KELVRIN_MCP_BINARY;
  std::string against;
  std::vector<std::string> server_env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](int& into, int least = 1) {
      if (i + 1 < argc) into = std::max(least, std::atoi(argv[++i]));
    };
    if (a == "--clients") {
      number(clients);
    } else if (a == "--calls") {
      number(calls);
    } else if (a == "--rounds") {
      number(rounds, 0);
    } else if (a == "--records") {
      number(records);
    } else if (a == "--single-calls") {
      number(single_calls);
    } else if (a == "--group-bursts") {
      number(group_bursts);
    } else if (a == "--stored-rows") {
      number(stored_rows, 0);
    } else if (a == "--mcp" && i + 1 < argc) {
      mcp = argv[++i];
    } else if (a == "--against" && i + 1 < argc) {
      against = argv[++i];
    } else if (a == "--server-env" && i + 1 < argc) {
      server_env.push_back(argv[++i]);
    } else if (a.rfind("--benchmark_", 0) != 0) {
      std::fprintf(stderr, "usage: mcp_burst_bench [--clients N] [--calls N] [--rounds N] [--records N] [--single-calls N] [--group-bursts N] [--stored-rows N] [--mcp PATH] [--against PATH] [--server-env NAME=VALUE]...\n");
      return 2;
    }
  }

  kt::Sandbox sb;
  if (auto err = kelvrin::store::testing::StoreBulkRecords(sb.data_home() + "/kelvrin/data.db", records, 64000)) {
    std::fprintf(stderr, "mcp_burst_bench: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%s: %d clients x %d calls of `SELECT data FROM resources` over %d records of 64 KB\n", mcp.c_str(), clients, calls,
              records);
  const char* group_query = kGroupByQuery;
  if (stored_rows > 0) {
    auto st = kelvrin::store::Store::OpenWithContext(kelvrin::cliutil::Context::Background(),
                                                     sb.data_home() + "/kelvrin/data.db");
    kelvrin::Error err = st.ok() ? kelvrin::Error() : st.error();
    if (!err) {
      err = (*st)->DB().Exec("CREATE TABLE stored(k TEXT); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c "
                             "WHERE x<" + std::to_string(stored_rows) + ") INSERT INTO stored SELECT x||'k' FROM c");
      (*st)->Close();
    }
    if (err) {
      std::fprintf(stderr, "mcp_burst_bench: %s\n", err.message().c_str());
      return 1;
    }
    struct stat db {};
    stat((sb.data_home() + "/kelvrin/data.db").c_str(), &db);
    std::printf("group bursts over a stored table of %d keys (database of %.1f MiB)\n", stored_rows,
                static_cast<double>(db.st_size) / (1 << 20));
    group_query = kStoredGroupByQuery;
  }

  std::map<std::string, std::string> env = sb.BaseEnv();
  for (const std::string& e : server_env) {
    const size_t eq = e.find('=');
    if (eq != std::string::npos) env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  std::vector<std::string> builds = {mcp};
  if (!against.empty()) builds.push_back(against);
  // Each build's name on its lines: "this" and "other" side by side.
  auto nameOf = [&](size_t i) { return builds.size() == 1 ? std::string() : i == 0 ? std::string("this ") : std::string("other"); };
  for (size_t i = 1; i < builds.size(); ++i) std::printf("other: %s\n", builds[i].c_str());
  {
    std::vector<std::unique_ptr<kt::Process>> servers;
    std::vector<int> ports;
    std::vector<Subject> subjects;
    for (size_t i = 0; i < builds.size(); ++i) {
      servers.push_back(std::make_unique<kt::Process>(sb.Start(builds[i], {"-transport", "http", "-addr", "127.0.0.1:0"}, {.env = env})));
      ports.push_back(kt::ServingPort(*servers.back()));
      if (ports.back() == 0) {
        std::fprintf(stderr, "mcp_burst_bench: %s never accepted\n", builds[i].c_str());
        return 1;
      }
      subjects.push_back({nameOf(i), servers.back()->pid()});
    }
    if (group_bursts == 0) {
      std::vector<std::unique_ptr<HttpClient>> clients_of;
      for (int port : ports) clients_of.push_back(std::make_unique<HttpClient>(port));
      PerCall("http small", subjects, single_calls * 5, [&](size_t i) { return clients_of[i]->Call(2, kSmallQuery, false) != 0; });
      PerCall("http large", subjects, single_calls, [&](size_t i) { return clients_of[i]->Call(2, kLargeQuery, false) != 0; });
      Measure("http large", subjects, rounds, [&](size_t i) { return HttpBurst(ports[i], clients, calls, kLargeQuery, false); });
    }
    Verdict("http group", subjects,
            Measure("http group", subjects, group_bursts > 0 ? group_bursts : rounds,
                    [&](size_t i) { return HttpBurst(ports[i], clients, 1, group_query, true); }));
    for (auto& server : servers) server->Kill();
  }
  {
    std::vector<std::unique_ptr<kt::PipedProgram>> servers;
    std::vector<Subject> subjects;
    for (size_t i = 0; i < builds.size(); ++i) {
      servers.push_back(std::make_unique<kt::PipedProgram>(
          builds[i], kt::PipedOptions{.env = env, .work_dir = sb.work_dir(), .stderr_to_null = true}));
      kt::PipedProgram& server = *servers.back();
      if (server.pid() < 0 || !server.WriteAll(std::string(kInitialize) + "\n") || !server.ReadLine(kt::kWait)) {
        std::fprintf(stderr, "mcp_burst_bench: %s: %s\n", builds[i].c_str(), server.error().c_str());
        return 1;
      }
      subjects.push_back({nameOf(i), server.pid()});
    }
    if (group_bursts == 0) {
      PerCall("stdio small", subjects, single_calls * 5, [&](size_t i) { return StdioBurst(*servers[i], 1, kSmallQuery, false) != 0; });
      PerCall("stdio large", subjects, single_calls, [&](size_t i) { return StdioBurst(*servers[i], 1, kLargeQuery, false) != 0; });
      Measure("stdio large", subjects, rounds, [&](size_t i) { return StdioBurst(*servers[i], clients * calls, kLargeQuery, false); });
    }
    Verdict("stdio group", subjects,
            Measure("stdio group", subjects, group_bursts > 0 ? group_bursts : rounds,
                    [&](size_t i) { return StdioBurst(*servers[i], clients, group_query, true); }));
  }
  return 0;
}
