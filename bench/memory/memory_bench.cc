// Whole-program memory of the store's two batch writers, each run as a user
// would against a fake service on 127.0.0.1 with HOME in a temporary folder:
//
//   sync         `kelvrin sync --resources publisher-offers` over PAGES pages
//                of 100 records of about 1.5 KB (default 500);
//   list         `kelvrin offers list --user-id U1` answered by one page of
//                ITEMS records (default 3,000, about 3.6 MB: near the
//                client's 4 MiB answer limit), which are written through to
//                the store.
//
// For each: the peak and the final private (anonymous) memory, sampled from
// /proc/PID/smaps_rollup every few milliseconds; the peak resident set
// (which also counts the mapped database file); and, for the sync, the size
// of the database and of its write-ahead log when the program has ended.
//
//   memory_bench [--pages N] [--items N] [--kelvrin PATH]
//
// Google Benchmark options (--benchmark_*), which scripts/bench.sh passes to
// every benchmark, are ignored.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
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

// One field of /proc/PID/smaps_rollup in KiB; -1 when unreadable.
long RollupKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

long FileKiB(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size / 1024) : 0;
}

struct Figures {
  long peak_anon_kib = 0;
  long last_anon_kib = 0;
  long peak_rss_kib = 0;
  double seconds = 0;
  int exit_code = -1;
};

Figures RunAndSample(const kt::Sandbox& sb, const std::string& kelvrin,
                     const std::vector<std::string>& args, const kt::RunOptions& opts) {
  Figures f;
  auto start = std::chrono::steady_clock::now();
  kt::Process p = sb.Start(kelvrin, args, opts);
  const pid_t pid = p.pid();
  while (p.Running()) {
    long anon = RollupKiB(pid, "Anonymous");
    long rss = RollupKiB(pid, "Rss");
    if (anon > 0) {
      f.last_anon_kib = anon;
      if (anon > f.peak_anon_kib) f.peak_anon_kib = anon;
    }
    if (rss > f.peak_rss_kib) f.peak_rss_kib = rss;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  kt::RunResult r = p.Wait(std::chrono::minutes(30));
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.exit_code = r.exit_code;
  if (r.exit_code != 0) std::fprintf(stderr, "%s", r.Describe().c_str());
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-6s private peak %6.1f MiB   private at end %6.1f MiB   RSS peak %6.1f MiB   %6.2f s\n",
              name, static_cast<double>(f.peak_anon_kib) / 1024,
              static_cast<double>(f.last_anon_kib) / 1024,
              static_cast<double>(f.peak_rss_kib) / 1024, f.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int pages = 500;
  int items = 3000;
  std::string kelvrin = KELVRIN_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pages" && i + 1 < argc) {
      pages = std::atoi(argv[++i]);
    } else if (a == "--items" && i + 1 < argc) {
      items = std::atoi(argv[++i]);
    } else if (a == "--kelvrin" && i + 1 < argc) {
      kelvrin = argv[++i];
    } else if (a.rfind("--benchmark_", 0) == 0) {
      continue;
    } else {
      std::fprintf(stderr, "usage: memory_bench [--pages N] [--items N] [--kelvrin PATH]\n");
      return 2;
    }
  }
  if (pages < 1 || items < 1) {
    std::fprintf(stderr, "memory_bench: --pages and --items must be at least 1\n");
    return 2;
  }

  kt::FakeService svc;
  kt::ServeOfferPages(svc, pages);
  const std::string list_body = "{\"data\":" + kt::OfferPage(0, items) + ",\"total\":" + std::to_string(items) + "}";
  svc.Script("GET", "/v2/client/offers", kt::FakeResponse::Json(200, list_body));

  kt::RunOptions opts;
  kt::AddServiceEnv(opts, svc.base_url(), {.app_token = "app-token", .s2s_token = "s2s-token"});

  std::printf("sync: %d pages of 100 records; list: one answer of %d records\n", pages, items);
  int rc = 0;
  {
    kt::Sandbox sb;
    Figures f = RunAndSample(sb, kelvrin, {"sync", "--resources", "publisher-offers"}, opts);
    Print("sync", f);
    const std::string db = sb.data_home() + "/kelvrin/data.db";
    std::printf("       database %.1f MiB, log left on disk %.1f MiB\n",
                static_cast<double>(FileKiB(db)) / 1024,
                static_cast<double>(FileKiB(db + "-wal")) / 1024);
    if (f.exit_code != 0) rc = 1;
  }
  {
    kt::Sandbox sb;
    Figures f = RunAndSample(sb, kelvrin, {"offers", "list", "--user-id", "U1", "--json"}, opts);
    Print("list", f);
    if (f.exit_code != 0) rc = 1;
  }
  return rc;
}
