// A sanitizer's report of a program a test starts is kept where the test's
// own would be, and stops the program: reporting_child makes one report of
// each kind this build's sanitizers make, started every way a test starts
// a program, and each report must be in the folder its sanitizer's settings
// (log_path) name, in the file of the child's process, and the child must
// have been stopped by it (UndefinedBehaviorSanitizer goes on unless told
// to halt). scripts/test.sh runs this with the reports going to a folder of
// its own, then asks that folder whether the run would fail.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/piped_program.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::testing {
namespace {

// reporting_child, beside this program.
std::string Child() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "reporting_child").string();
}

// The folder a sanitizer's settings send its reports to: that of log_path.
std::string ReportsFolder(const char* settings_name) {
  const char* settings = std::getenv(settings_name);
  const std::string text = settings ? std::string(":") + settings : "";
  const size_t at = text.find(":log_path=");
  if (at == std::string::npos) return "";
  const std::string path = text.substr(at + 10, text.find(':', at + 10) - (at + 10));
  return std::filesystem::path(path).parent_path().string();
}

// What the reports folder holds of process `pid` (its files end in
// ".PID").
std::string ReportOf(const std::string& folder, pid_t pid) {
  std::string found;
  const std::string suffix = "." + std::to_string(pid);
  for (const std::string& name : ListDir(folder)) {
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found += ReadFile(folder + "/" + name);
    }
  }
  return found;
}

// How one way of starting a program ended the child: its process and how
// it ended (false: it exited 0, not stopped).
struct Ended {
  pid_t pid = -1;
  bool stopped = false;
  std::string said;
};

TEST(StartedReports, EachReportOfAStartedProgramIsKeptAndStopsIt) {
  if (!kSanitized) GTEST_SKIP() << "built without a sanitizer: no report to make";
  struct Kind {
    const char* name;      // the child's argument
    const char* settings;  // the variable that sends its reports
    const char* report;    // text of the report, when it is kept
  };
  std::vector<Kind> kinds;
  if (kUnderAsan) {
    kinds = {{"undefined", "UBSAN_OPTIONS", "runtime error: signed integer overflow"},
             {"address", "ASAN_OPTIONS", "ERROR: AddressSanitizer: heap-use-after-free"}};
  } else {
    kinds = {{"race", "TSAN_OPTIONS", "WARNING: ThreadSanitizer: data race"}};
  }
  Sandbox sb;
  struct Starter {
    const char* name;
    std::function<Ended(const std::string& kind)> run;
  } starters[] = {
      {"Sandbox::Start",
       [&](const std::string& kind) {
         Process p = sb.Start(Child(), {kind});
         RunResult r = p.Wait();
         return Ended{p.pid(), r.exit_code != 0 || r.signal != 0, r.Describe()};
       }},
      {"Sandbox::StartOnTerminal",
       [&](const std::string& kind) {
         Process p = sb.StartOnTerminal(Child(), {kind});
         RunResult r = p.Wait();
         return Ended{p.pid(), r.exit_code != 0 || r.signal != 0, r.Describe()};
       }},
      {"PipedProgram",
       [&](const std::string& kind) {
         PipedProgram p(Child(), {.args = {kind}, .env = sb.BaseEnv(), .work_dir = sb.work_dir(), .stderr_to_null = true});
         p.CloseInput();
         const pid_t pid = p.pid();
         auto exit = p.Wait(kWait);
         return Ended{pid, exit && !(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0),
                      exit ? "status " + std::to_string(exit->status) : "still running"};
       }},
  };
  for (const Kind& kind : kinds) {
    const std::string folder = ReportsFolder(kind.settings);
    ASSERT_FALSE(folder.empty()) << kind.settings << " names no folder for the reports (log_path)";
    for (const Starter& starter : starters) {
      SCOPED_TRACE(std::string(starter.name) + ", " + kind.name);
      const Ended ended = starter.run(kind.name);
      EXPECT_TRUE(ended.stopped) << "the report did not stop the child: " << ended.said;
      if (kind.report == nullptr) continue;
      EXPECT_NE(ReportOf(folder, ended.pid).find(kind.report), std::string::npos)
          << "no report of the child (process " << ended.pid << ") in " << folder;
    }
  }
}

}  // namespace
}  // namespace kelvrin::testing
