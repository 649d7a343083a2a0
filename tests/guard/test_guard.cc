// test_guard: runs one test program to its end as CTest runs every test of
// the build (cmake/testing.cmake registers each one through it), and fails
// what CTest alone would pass or wait on for ever:
//
//   test_guard [--limit SECONDS] [--gtest] [--] PROGRAM [ARGUMENTS...]
//
// --limit: the test's time limit. When the program has not ended by then,
//   its whole tree (the program and every process below it, those that
//   left their parent or their process group included) is stopped and
//   killed, each named with its state ("kelvrin-mcp, stopped"), and the run
//   fails saying so: CTest then names the test, and no process the test
//   started keeps its output pipe open. The end of the limit, as the
//   system's monotonic clock counts it, goes to the program as
//   KELVRIN_TEST_LIMIT_ENDS_MS and the limit as KELVRIN_TEST_LIMIT_SECONDS
//   (the test support ends its waits a little before it, so that a wait
//   that never ends fails naming what it waited for).
// The run proves it reached its end: the program is given an empty file
//   named in TEST_PREMATURE_EXIT_FILE, which GoogleTest removes when its
//   runner returns (tests/fuzz/seed_main.cc and the test scripts remove it
//   as their last act). A run that exits 0 leaving it (std::exit in a test
//   body, a main that returns before it runs its tests) fails.
// --gtest: the program is a GoogleTest program. A run ends its runner once
//   (once per --gtest_repeat=N), as the runner's closing line says: a
//   forked child that returned into the runner ends it twice and fails. A
//   listing (--gtest_list_tests) must list a test.
//   A run is judged by the program's own report of its tests, not by its
//   exit status alone: the program is given --gtest_output=json:FILE, a file
//   in a folder of this program's, which GoogleTest writes at the end of its
//   runner. No test in it may have failed (nor the run outside its tests:
//   a forked child's failure, a main that returns 0 whatever its tests
//   gave), and the test the last --gtest_filter names (when it names one
//   test, as each test's registration does) must be in it, run and passed:
//   a report of another test (the program replaced by another run of
//   itself) or of none fails. A report missing fails; so does one that was
//   not there yet when the program exited (a process it left running wrote
//   it: a forked child that ran on into the runner), when this program
//   looks before that process wrote it. A skipped test counts as passed, as
//   GoogleTest counts it.
// Whatever the program left running when it ended is given a few seconds
// to end, then killed and named; a copy of the program itself (a forked
// child that outlived it) fails the run. Standard output and error reach
// this program's own, as they come.
//
// Exits with the program's status, or dies by the signal that ended it;
// 1 when a check above failed, 2 on a bad argument, 124 at the time limit.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/proc_file.h"

namespace {

constexpr std::string_view kSelf = "test_guard";
// How long what a program left running may take to end after it.
constexpr long long kLeftoverGraceMs = 10000;

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads any more: the rest is dropped
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Say(const std::string& text) {
  const std::string line = "[ GUARD    ] " + std::string(kSelf) + ": " + text + "\n";
  WriteAll(2, line.data(), line.size());
}

// One process of the tree: its parent, its name and its state letter.
struct Proc {
  pid_t ppid = 0;
  std::string name;
  char state = '?';
};

std::map<pid_t, Proc> AllProcesses() {
  std::map<pid_t, Proc> all;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return all;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    // A process may end between the listing and the read: its file then
    // reads as an error (ESRCH) or nothing, and it is passed over.
    const std::string stat = kelvrin::testing::ReadProcFile("/proc/" + std::string(e->d_name) + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    Proc p;
    p.name = stat.substr(open + 1, close - open - 1);
    p.state = stat[close + 2];
    p.ppid = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
    all[static_cast<pid_t>(pid)] = p;
  }
  closedir(dir);
  return all;
}

// Every live process below this one (this program is their reaper, so
// none escapes by leaving its parent), zombies left out.
std::map<pid_t, Proc> Tree() {
  std::map<pid_t, Proc> all = AllProcesses(), below;
  std::set<pid_t> in{getpid()};
  for (bool more = true; more;) {
    more = false;
    for (const auto& [pid, p] : all) {
      if (!in.count(pid) && in.count(p.ppid)) {
        in.insert(pid);
        more = true;
      }
    }
  }
  for (pid_t pid : in) {
    if (pid != getpid() && all[pid].state != 'Z' && all[pid].state != 'X') below[pid] = all[pid];
  }
  return below;
}

std::string StateName(char s) {
  switch (s) {
    case 'R': return "running";
    case 'S': return "waiting";
    case 'D': return "in the kernel";
    case 'T': return "stopped";
    case 't': return "stopped by a tracer";
    default: return std::string("state ") + s;
  }
}

std::string Describe(const std::map<pid_t, Proc>& tree) {
  std::string out;
  for (const auto& [pid, p] : tree) {
    out += (out.empty() ? "" : "; ") + p.name + " (pid " + std::to_string(pid) + ", " + StateName(p.state) + ")";
  }
  return out;
}

void ReapAll() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Stops every process of the tree (so that none starts another meanwhile),
// then kills them all, until none is left.
void EndTree(pid_t child, int* child_status, bool* child_done) {
  for (int round = 0; round < 50; ++round) {
    auto tree = Tree();
    if (tree.empty()) return;
    for (int i = 0; i < 3; ++i) {
      for (const auto& [pid, p] : Tree()) kill(pid, SIGSTOP);
    }
    for (const auto& [pid, p] : Tree()) kill(pid, SIGKILL);
    // Reaped here, the program's own status kept.
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      pid_t r = waitpid(-1, &st, WNOHANG);
      if (r == child && !*child_done) {
        *child_status = st;
        *child_done = true;
      }
      if (r > 0) continue;
      if (Tree().empty()) return;
      usleep(10000);
    }
  }
}

std::string StripColour(std::string line) {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  return std::regex_replace(line, colour, "");
}

std::string Command(char** argv) {
  std::string out;
  for (char** a = argv; *a != nullptr; ++a) out += (out.empty() ? "" : " ") + std::string(*a);
  return out;
}

// The one test a --gtest_filter names, or "" when it is a pattern (a
// wildcard, several patterns or a negative one).
std::string NamedTest(const std::string& filter) {
  return filter.find_first_of("*?:-") == std::string::npos ? filter : "";
}

// A failure's message, as the report gives it, on one line.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

// What is wrong with the run GoogleTest reported in REPORT (its JSON
// report), whose registration names NAMED ("" when it names no one test):
// one reason a line, none when the test it names ran and passed and
// nothing else failed.
std::vector<std::string> JudgeReport(const std::string& report, const std::string& named) {
  std::vector<std::string> reasons;
  const std::string text = kelvrin::testing::ReadProcFile(report);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // GoogleTest writes a failure outside the tests (in a test
    // environment, say) as a suite its report leaves no comma before.
    reasons.push_back("its report is no JSON (" + std::string(e.what()) +
                      "), as GoogleTest writes it when a failure happened outside the tests");
    return reasons;
  }
  if (!doc.is_object() || !doc.contains("testsuites") || !doc["testsuites"].is_array()) {
    reasons.push_back("its report is no GoogleTest report of the tests it ran");
    return reasons;
  }
  auto number = [](const nlohmann::json& o, const char* key) -> long long {
    return o.is_object() && o.contains(key) && o[key].is_number_integer() ? o[key].get<long long>() : 0;
  };
  auto string = [](const nlohmann::json& o, const char* key) -> std::string {
    return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
  };
  bool named_seen = false;
  long long failures_seen = 0;
  std::vector<std::string> ran, others;
  for (const auto& suite : doc["testsuites"]) {
    if (!suite.is_object() || !suite.contains("testsuite") || !suite["testsuite"].is_array()) {
      reasons.push_back("its report holds a test suite with no list of tests");
      continue;
    }
    for (const auto& test : suite["testsuite"]) {
      // A failure outside any test is reported as a test with no name.
      const bool outside = string(test, "name").empty();
      const std::string name = string(suite, "name") + "." + string(test, "name");
      const std::string status = string(test, "status");
      const std::string result = string(test, "result");
      if (test.is_object() && test.contains("failures") && test["failures"].is_array() && !test["failures"].empty()) {
        ++failures_seen;
        const auto& first = test["failures"][0];
        reasons.push_back("its report says " + (outside ? "the run, outside its tests (" + name + ")," : name) +
                          " failed: " + OneLine(string(first, "failure")));
      }
      if (outside) continue;
      if (status == "RUN") ran.push_back(name);
      if (!named.empty() && name == named) {
        named_seen = true;
        if (status != "RUN") {
          reasons.push_back("its report says " + named + " did not run (status \"" + status + "\")");
        } else if (result != "COMPLETED" && result != "SKIPPED") {
          reasons.push_back("its report says " + named + " did not complete (result \"" + result + "\")");
        }
      } else if (!named.empty() && status == "RUN") {
        others.push_back(name);
      }
    }
  }
  const long long counted = number(doc, "failures") + number(doc, "errors");
  if (counted > 0 && failures_seen == 0) {
    reasons.push_back("its report counts " + std::to_string(counted) + " failures and errors");
  }
  std::string other_names;
  for (const auto& n : others) other_names += (other_names.empty() ? "" : ", ") + n;
  if (!named.empty() && !named_seen) {
    reasons.push_back("its report does not name " + named + ", the test it was run for: it names " +
                      (other_names.empty() ? std::string("no test that ran") : other_names));
  } else if (!others.empty()) {
    reasons.push_back("its report says it ran " + other_names + " too, not only " + named + ", the test it was run for");
  }
  if (named.empty() && ran.empty()) reasons.push_back("its report names no test that ran");
  return reasons;
}

}  // namespace

int main(int argc, char** argv) {
  long long limit_s = 0;
  bool gtest = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--gtest") {
      gtest = true;
    } else if (a == "--limit" && i + 1 < argc) {
      char* end = nullptr;
      limit_s = std::strtoll(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || limit_s < 0) {
        Say(std::string("--limit takes whole seconds, not \"") + argv[i] + "\"");
        return 2;
      }
    } else if (a.rfind("--", 0) == 0) {
      Say("unknown option " + std::string(a));
      return 2;
    } else {
      break;
    }
  }
  if (i >= argc) {
    Say("usage: test_guard [--limit SECONDS] [--gtest] [--] PROGRAM [ARGUMENTS...]");
    return 2;
  }
  char** program = argv + i;
  const std::string command = Command(program);

  // What the run is: a listing, or N rounds of the runner, and the test it
  // is for (the last filter is the one GoogleTest keeps).
  bool listing = false;
  long long rounds = 1;
  std::string filter;
  bool filtered = false;
  for (char** a = program + 1; *a != nullptr; ++a) {
    std::string_view arg = *a;
    if (arg == "--gtest_list_tests") listing = true;
    if (arg.rfind("--gtest_repeat=", 0) == 0) rounds = std::strtoll(arg.data() + 15, nullptr, 10);
    if (arg.rfind("--gtest_filter=", 0) == 0) {
      filter = std::string(arg.substr(15));
      filtered = true;
    }
  }
  const std::string named = filtered ? NamedTest(filter) : "";

  // Every process below this one that loses its parent comes here.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  signal(SIGPIPE, SIG_IGN);
  sigset_t watched, old_mask;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&watched, sig);
  sigprocmask(SIG_BLOCK, &watched, &old_mask);
  int sfd = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);

  // The file the run must remove to show it reached its end.
  const char* tmp = std::getenv("TMPDIR");
  std::string end_file = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvrin-test-end-XXXXXX";
  int end_fd = mkstemp(end_file.data());
  if (end_fd < 0) {
    Say("cannot make the end file in " + std::string(tmp && *tmp ? tmp : "/tmp") + ": " + std::strerror(errno));
    return 1;
  }
  close(end_fd);
  setenv("TEST_PREMATURE_EXIT_FILE", end_file.c_str(), 1);

  // The report of a run of GoogleTest's runner, in a folder of this
  // program's, named last on the command line (GoogleTest keeps the last).
  const bool judged = gtest && !listing && rounds > 0;
  std::string report_dir, report;
  std::vector<char*> run_argv(program, program + (argc - i));
  std::string output_flag;
  if (judged) {
    report_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvrin-test-report-XXXXXX";
    if (mkdtemp(report_dir.data()) == nullptr) {
      Say("cannot make the report folder in " + std::string(tmp && *tmp ? tmp : "/tmp") + ": " + std::strerror(errno));
      unlink(end_file.c_str());
      return 1;
    }
    report = report_dir + "/report.json";
    output_flag = "--gtest_output=json:" + report;
    run_argv.push_back(output_flag.data());
  }
  run_argv.push_back(nullptr);
  auto remove_report = [&] {
    if (report_dir.empty()) return;
    unlink(report.c_str());
    rmdir(report_dir.c_str());
  };

  const long long start = NowMs();
  long long deadline = limit_s > 0 ? start + limit_s * 1000 : 0;
  if (deadline > 0) {
    // A guard inside another's test keeps the outer limit when it is nearer.
    if (const char* outer = std::getenv("KELVRIN_TEST_LIMIT_ENDS_MS")) {
      long long o = std::strtoll(outer, nullptr, 10);
      if (o > 0 && o < deadline) deadline = o;
    }
    setenv("KELVRIN_TEST_LIMIT_ENDS_MS", std::to_string(deadline).c_str(), 1);
    setenv("KELVRIN_TEST_LIMIT_SECONDS", std::to_string(limit_s).c_str(), 1);
  }

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    Say(std::string("pipe: ") + std::strerror(errno));
    unlink(end_file.c_str());
    remove_report();
    return 1;
  }
  pid_t child = fork();
  if (child < 0) {
    Say(std::string("fork: ") + std::strerror(errno));
    unlink(end_file.c_str());
    remove_report();
    return 1;
  }
  if (child == 0) {
    // Ends with this program, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execvp(run_argv[0], run_argv.data());
    std::string why = "[ GUARD    ] test_guard: cannot run " + std::string(program[0]) + ": " + std::strerror(errno) + "\n";
    WriteAll(2, why.data(), why.size());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  fcntl(out_fd, F_SETFL, O_NONBLOCK);
  fcntl(err_fd, F_SETFL, O_NONBLOCK);

  static const std::regex runner_end(R"(^\[==========\] [0-9]+ tests? from [0-9]+ test (suites?|cases?) ran\..*)");
  static const std::regex listed_test(R"(^  [^ ].*)");
  long long ends_seen = 0, tests_listed = 0;
  std::string line;
  auto take_output = [&](const char* data, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      if (data[k] != '\n') {
        if (line.size() < 4096) line += data[k];
        continue;
      }
      const std::string plain = StripColour(line);
      if (std::regex_match(plain, runner_end)) ++ends_seen;
      if (std::regex_match(plain, listed_test)) ++tests_listed;
      line.clear();
    }
  };

  bool child_done = false, timed_out = false, stopped = false;
  bool report_at_exit = false;  // the report was there when the program ended
  int child_status = 0, stop_signal = 0;
  long long grace_ends = 0;
  std::map<pid_t, Proc> left_running, at_limit;
  // The test program's own file, to know a copy of it that outlives it.
  std::string child_exe;
  if (gtest) {
    char* real = realpath(program[0], nullptr);
    if (real != nullptr) child_exe = real;
    std::free(real);
  }
  std::set<pid_t> copies;  // what outlived the program and runs its executable

  for (;;) {
    if (child_done && out_fd < 0 && err_fd < 0 && Tree().empty()) break;
    const long long now = NowMs();
    if (!child_done && deadline > 0 && now >= deadline && !timed_out) {
      timed_out = true;
      at_limit = Tree();
      EndTree(child, &child_status, &child_done);
      grace_ends = NowMs() + 2000;  // what is left in the pipes
      continue;
    }
    if (child_done && now >= grace_ends) {
      auto tree = Tree();
      if (!tree.empty()) {
        for (const auto& [pid, p] : tree) {
          char buf[4096];
          ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
          if (n > 0 && !child_exe.empty() && std::string(buf, static_cast<size_t>(n)) == child_exe) copies.insert(pid);
        }
        left_running.insert(tree.begin(), tree.end());
        EndTree(child, &child_status, &child_done);
        grace_ends = NowMs() + 2000;
        continue;
      }
      break;  // nothing runs, yet a pipe is open: held by nothing of ours
    }
    long long until = child_done ? grace_ends : (deadline > 0 ? deadline : now + 60000);
    std::vector<pollfd> fds{{sfd, POLLIN, 0}};
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    int wait_ms = static_cast<int>(std::clamp<long long>(until - now, 0, 60000));
    // Once the program ended, what it left running is looked at often.
    if (child_done) wait_ms = std::min(wait_ms, 100);
    int n = poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == sfd) {
        signalfd_siginfo si{};
        while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          if (si.ssi_signo != SIGCHLD && !stopped) {
            stopped = true;
            stop_signal = static_cast<int>(si.ssi_signo);
          }
        }
        for (;;) {
          int st = 0;
          pid_t r = waitpid(-1, &st, WNOHANG);
          if (r <= 0) break;
          if (r == child && !child_done) {
            child_done = true;
            child_status = st;
            struct stat rs {};
            report_at_exit = judged && stat(report.c_str(), &rs) == 0;
            grace_ends = NowMs() + kLeftoverGraceMs;
            if (deadline > 0) grace_ends = std::min(grace_ends, std::max(deadline, NowMs()));
          }
        }
        if (stopped) {
          Say("got signal " + std::to_string(stop_signal) + " (" + strsignal(stop_signal) + "): ending " + command +
              " and everything it started: " + Describe(Tree()));
          EndTree(child, &child_status, &child_done);
          unlink(end_file.c_str());
          remove_report();
          return 128 + stop_signal;
        }
        continue;
      }
      char buf[65536];
      int& fd = p.fd == out_fd ? out_fd : err_fd;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        WriteAll(fd == out_fd ? 1 : 2, buf, static_cast<size_t>(r));
        if (fd == out_fd) take_output(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
        fd = -1;
      }
    }
  }
  if (!line.empty()) take_output("\n", 1);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  ReapAll();

  struct stat st {};
  const bool end_file_left = stat(end_file.c_str(), &st) == 0;
  unlink(end_file.c_str());
  const bool report_written = judged && stat(report.c_str(), &st) == 0;
  std::vector<std::string> report_faults;
  if (report_written) report_faults = JudgeReport(report, named);
  remove_report();

  if (timed_out) {
    Say("FAILED: " + command + " did not end within its time limit of " + std::to_string(limit_s) +
        " s; ended it and everything it started: " + Describe(at_limit));
    return 124;
  }
  if (!left_running.empty()) {
    Say("still running " + std::to_string(kLeftoverGraceMs / 1000) + " s after the test program ended, and killed: " +
        Describe(left_running));
  }
  if (WIFSIGNALED(child_status)) {
    const int sig = WTERMSIG(child_status);
    Say(command + " was ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")");
    // The same end for whoever runs this program (CTest names the signal).
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    return 128 + sig;
  }
  const int status = WIFEXITED(child_status) ? WEXITSTATUS(child_status) : 1;
  if (status != 0) return status;
  int failed = 0;
  if (end_file_left) {
    Say("FAILED: " + command +
        " exited with status 0 before its tests ended: it left the file the test runner removes at its end "
        "(an exit in a test, or a main that returned before it ran its tests?)");
    failed = 1;
  }
  if (!copies.empty()) {
    Say("FAILED: a copy of " + command + " outlived it (a forked child that returned into the test runner?)");
    failed = 1;
  }
  if (gtest && listing && tests_listed == 0) {
    Say("FAILED: " + command + " lists no test");
    failed = 1;
  }
  if (gtest && !listing && rounds > 0 && ends_seen != rounds) {
    Say("FAILED: " + command + " ended its test runner " + std::to_string(ends_seen) + " times, not " +
        std::to_string(rounds) +
        (ends_seen > rounds ? " (a forked child that returned into the test runner?)"
                            : " (it ended before its runner said it ran its tests)"));
    failed = 1;
  }
  if (judged && !report_written) {
    Say("FAILED: " + command +
        " exited with status 0 and wrote no report of its tests (GoogleTest writes it at the end of its runner: a "
        "main that did not run it, or a program that replaced itself?)");
    failed = 1;
  } else if (judged && !report_at_exit) {
    Say("FAILED: " + command +
        " exited with status 0 before its report was written: a process it left running wrote it (a forked child "
        "that ran on into the test runner?)");
    failed = 1;
  }
  for (const auto& fault : report_faults) {
    Say("FAILED: " + command + " exited with status 0, but " + fault);
    failed = 1;
  }
  return failed;
}
