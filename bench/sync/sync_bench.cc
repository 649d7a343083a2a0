// Whole-program speed of a sync: `kelvrin sync --resources publisher-offers`
// of RECORDS records (default 50,000) in pages of 100 records of about
// 1.5 KB, served by a fake service on 127.0.0.1, run as a user would with
// HOME in a fresh temporary folder each time.
//
// For each run: the wall time, records per second, the user and system CPU
// of the program, its peak resident set and its peak private (anonymous)
// memory; then the median run by records per second. System time is where
// memory handed back to the kernel and taken again shows (page faults and
// the TLB flushes of every thread's CPU).
//
//   sync_bench [--records N] [--runs N] [--kelvrin PATH]
//
// Google Benchmark options (--benchmark_*), which scripts/bench.sh passes to
// every benchmark, are ignored.
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/kelvrin_env.h"
#include "tests/support/offer_pages.h"
#include "tests/support/process.h"

namespace kt = kelvrin::testing;

namespace {

constexpr int kPageSize = 100;

// One field of /proc/PID/status in KiB; -1 when unreadable. Reading it
// does not walk the program's page tables, so sampling barely disturbs it.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

struct Figures {
  double seconds = 0;
  double user = 0;
  double sys = 0;
  long peak_rss_kib = 0;
  long peak_anon_kib = 0;
  int exit_code = -1;
};

// Runs one sync in a fresh sandbox. The CPU is what the program's own
// process used: the difference in this process's reaped children.
Figures RunOnce(const std::string& kelvrin, const kt::RunOptions& opts) {
  Figures f;
  kt::Sandbox sb;
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const auto start = std::chrono::steady_clock::now();
  kt::Process p = sb.Start(kelvrin, {"sync", "--resources", "publisher-offers"}, opts);
  const pid_t pid = p.pid();
  while (p.Running()) {
    long hwm = StatusKiB(pid, "VmHWM");
    long anon = StatusKiB(pid, "RssAnon");
    f.peak_rss_kib = std::max(f.peak_rss_kib, hwm);
    f.peak_anon_kib = std::max(f.peak_anon_kib, anon);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kt::RunResult r = p.Wait(std::chrono::minutes(30));
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  f.user = Seconds(after.ru_utime) - Seconds(before.ru_utime);
  f.sys = Seconds(after.ru_stime) - Seconds(before.ru_stime);
  f.exit_code = r.exit_code;
  if (r.exit_code != 0) std::fprintf(stderr, "%s", r.Describe().c_str());
  return f;
}

void Print(const char* label, const Figures& f, int records) {
  std::printf("%-7s %8.0f records/s  %6.2f s   CPU %6.2f s (user %6.2f, sys %6.2f)   "
              "RSS peak %6.1f MiB   private peak %6.1f MiB\n",
              label, records / f.seconds, f.seconds, f.user + f.sys, f.user, f.sys,
              static_cast<double>(f.peak_rss_kib) / 1024,
              static_cast<double>(f.peak_anon_kib) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int records = 50000;
  int runs = 3;
  std::string kelvrin = KELVRIN_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) {
      records = std::atoi(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--kelvrin" && i + 1 < argc) {
      kelvrin = argv[++i];
    } else if (a.rfind("--benchmark_", 0) == 0) {
      continue;
    } else {
      std::fprintf(stderr, "usage: sync_bench [--records N] [--runs N] [--kelvrin PATH]\n");
      return 2;
    }
  }
  if (records < kPageSize || runs < 1) {
    std::fprintf(stderr, "sync_bench: --records must be at least %d and --runs at least 1\n",
                 kPageSize);
    return 2;
  }
  const int pages = records / kPageSize;
  records = pages * kPageSize;

  kt::FakeService svc;
  kt::ServeOfferPages(svc, pages);
  kt::RunOptions opts;
  kt::AddServiceEnv(opts, svc.base_url(), {.app_token = "app-token", .s2s_token = "s2s-token"});

  std::printf("sync of %d records: %d pages of %d, %d runs\n", records, pages, kPageSize, runs);
  std::vector<Figures> all;
  int rc = 0;
  for (int i = 0; i < runs; ++i) {
    Figures f = RunOnce(kelvrin, opts);
    if (f.exit_code != 0) rc = 1;
    Print(("run " + std::to_string(i + 1)).c_str(), f, records);
    all.push_back(f);
  }
  std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; });
  Print("median", all[all.size() / 2], records);
  return rc;
}
