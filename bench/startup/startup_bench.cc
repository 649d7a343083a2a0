// Whole-process start-up timing: runs `kelvrin version` and /bin/true as
// separate processes, in turn, many times each and prints the median and
// 90th percentile of their wall-clock time. The gap between the two is what
// kelvrin costs to start (dynamic loading, static initialisers, the work
// the command does).
//
//   startup_bench [--runs N] [--kelvrin PATH] [-- PROGRAM ARGS...]
//
// With a program after "--" that program is timed instead of kelvrin. Google Benchmark
// options (--benchmark_*), which scripts/bench.sh may pass to every
// benchmark, are ignored.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Figures {
  double median_ms = 0;
  double p90_ms = 0;
  double min_ms = 0;
};

// Runs argv once with stdout and stderr on /dev/null; returns the wall time
// in milliseconds, or a negative value when the program could not be run or
// did not exit with status 0.
double RunOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "startup_bench: running %s: %s\n", args[0], std::strerror(rc));
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "startup_bench: %s did not exit with status 0\n", args[0]);
    return -1;
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

Figures Summarise(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(times.size() - 1) + 0.5);
    return times[std::min(i, times.size() - 1)];
  };
  Figures f;
  f.median_ms = at(0.5);
  f.p90_ms = at(0.9);
  f.min_ms = times.front();
  return f;
}

// Runs the programs in turn, `runs` rounds, so that a change in the load of
// the machine touches all of them alike.
bool Measure(const std::vector<std::vector<std::string>>& programs, int runs,
             std::vector<Figures>* out) {
  // A few rounds first so the files are in the page cache.
  for (int i = 0; i < 5; ++i) {
    for (const auto& argv : programs) {
      if (RunOnce(argv) < 0) return false;
    }
  }
  std::vector<std::vector<double>> times(programs.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t p = 0; p < programs.size(); ++p) {
      double t = RunOnce(programs[p]);
      if (t < 0) return false;
      times[p].push_back(t);
    }
  }
  out->clear();
  for (auto& t : times) out->push_back(Summarise(std::move(t)));
  return true;
}

void Print(const std::string& name, const Figures& f) {
  std::printf("%-28s median %7.3f ms   p90 %7.3f ms   min %7.3f ms\n", name.c_str(),
              f.median_ms, f.p90_ms, f.min_ms);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::string kelvrin = KELVRIN_BINARY;
  std::vector<std::string> custom;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--kelvrin" && i + 1 < argc) {
      kelvrin = argv[++i];
    } else if (a.rfind("--benchmark_", 0) == 0) {
      continue;
    } else if (a == "--") {
      custom.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr,
                   "usage: startup_bench [--runs N] [--kelvrin PATH] [-- PROGRAM ARGS...]\n");
      return 2;
    }
  }
  if (runs < 1) {
    std::fprintf(stderr, "startup_bench: --runs must be at least 1\n");
    return 2;
  }

  std::vector<std::vector<std::string>> programs = {{"/bin/true"}};
  std::string name = "kelvrin version";
  if (custom.empty()) {
    programs.push_back({kelvrin, "version"});
  } else {
    programs.push_back(custom);
    name.clear();
    for (const std::string& a : custom) name += (name.empty() ? "" : " ") + a;
  }

  std::printf("%d runs each, interleaved\n", runs);
  std::vector<Figures> f;
  if (!Measure(programs, runs, &f)) return 1;
  Print("/bin/true", f[0]);
  Print(name, f[1]);
  std::printf("%s - /bin/true: median %.3f ms\n", name.c_str(), f[1].median_ms - f[0].median_ms);
  return 0;
}
