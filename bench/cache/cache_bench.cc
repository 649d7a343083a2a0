// One write of a response-cache entry (CacheFolder::Write, as every cached
// GET makes it) in a folder that also holds many stale entries (kept until
// overwritten or emptied) and as many stale temporaries (left by writes
// that were killed), for 0, 30,000 and 300,000 of each. A write's sweep
// reads a bounded share of the folder's names, so the time and memory of
// one write stay what they are in an empty folder; the counters give the
// names a write read and the temporaries it removed, on average, and
// left_stale the temporaries still there after the run (removed over the
// writes that follow), and maxrss_growth_kb how far the writes raised the
// process's peak memory.
//
//   Write/N   1,000 writes beside N stale entries and N stale
//             temporaries (made once, in $TMPDIR or /tmp, before the
//             first write measured; making and removing 600,000 files
//             takes minutes where the disk discards freed blocks at once).
//
// A write's time beside 300,000 of each is mostly the removal of the
// stale temporaries it meets (up to 64 unlinks); its processor time and
// memory stay those of a few dozen names.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/client/cache_folder.h"

namespace {

namespace fs = std::filesystem;
using kelvrin::client::CacheFolder;
using Clock = CacheFolder::Clock;

// A folder of `n` stale entries and `n` stale temporaries, dated long ago.
std::string MakeFolder(long n) {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvrin-cache-bench-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) return "";
  const std::string dir = root + "/http";
  if (mkdir(dir.c_str(), 0700) != 0) {
    rmdir(root.c_str());
    return "";
  }
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  char name[64];
  for (long i = 0; i < n; ++i) {
    for (const char* form : {"%016lx.json", ".%016lx.json.tmp-Stale0"}) {
      std::snprintf(name, sizeof name, form, i);
      const std::string p = dir + "/" + name;
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        std::error_code ec;
        fs::remove_all(root, ec);
        return "";
      }
      (void)!write(fd, "{}", 2);
      futimens(fd, old);
      close(fd);
    }
  }
  return root;
}

void Write(benchmark::State& state) {
  const std::string root = MakeFolder(state.range(0));
  if (root.empty()) {
    state.SkipWithError("cannot make the cache folder");
    return;
  }
  const std::string dir = root + "/http";
  const std::string answer(2000, 'x');
  size_t visited = 0, removed = 0;
  struct rusage before {}, after {};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    // Opened afresh for each write, as each run of the program does.
    auto folder = CacheFolder::Open(dir, true);
    if (!folder.ok()) {
      state.SkipWithError(folder.error().message().c_str());
      break;
    }
    const auto now = Clock::now();
    CacheFolder::Swept swept;
    if ((*folder)->Write("0123456789abcdef.json", answer, now, now - std::chrono::seconds(300), &swept)) {
      state.SkipWithError("write failed");
      break;
    }
    visited += swept.visited;
    removed += swept.removed;
  }
  getrusage(RUSAGE_SELF, &after);
  size_t left = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) left += e.path().filename().string().ends_with("Stale0");
  state.counters["visited"] = benchmark::Counter(static_cast<double>(visited), benchmark::Counter::kAvgIterations);
  state.counters["removed"] = benchmark::Counter(static_cast<double>(removed), benchmark::Counter::kAvgIterations);
  state.counters["left_stale"] = static_cast<double>(left);
  state.counters["maxrss_growth_kb"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss);
  fs::remove_all(root, ec);
}
// A fixed number of writes: the folder is made once for each size.
BENCHMARK(Write)->Arg(0)->Arg(30000)->Arg(300000)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
