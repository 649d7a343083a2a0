// Planted faults for tests/guard/guard_check.sh, which registers this
// program as the build registers its tests and runs each test under a short
// limit: every test but Planted.Passes must fail, named.
//
// GUARD_PLANTED_PIDS, when set, is a folder where the tests that stop a
// server write its pid (FOLDER/NAME.pid), so that the check can see that
// it was ended with the test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/piped_program.h"
#include "tests/support/process.h"

namespace kelvrin::testing {
namespace {

void NotePid(const std::string& name, pid_t pid) {
  const char* folder = std::getenv("GUARD_PLANTED_PIDS");
  if (folder == nullptr) return;
  std::ofstream(std::string(folder) + "/" + name + ".pid") << pid << "\n";
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                          "\n";

TEST(Planted, Passes) { SUCCEED(); }

TEST(Planted, ExitsZeroBeforeItsFailure) {
  std::exit(0);
  ADD_FAILURE() << "the planted failure";
}

TEST(Planted, AForkedChildReturnsIntoTheRunner) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) return;  // the fault: no _exit, the child runs on
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The parent ends the program with status 0 at once; the child runs on
// into the runner, fails and ends it, once, for the program.
TEST(Planted, AForkedParentExitsZeroWhileItsChildFails) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child != 0) _exit(0);
  ADD_FAILURE() << "the planted failure in the forked child";
}

// The program replaces itself with another run of itself for a test that
// passes, which ends the runner once and removes the premature-exit file.
TEST(Planted, ReplacesItselfWithARunOfAPassingTest) {
  std::ifstream in("/proc/self/cmdline");
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < whole.size();) {
    const size_t end = whole.find('\0', at);
    args.push_back(whole.substr(at, end - at));
    at = end == std::string::npos ? whole.size() : end + 1;
  }
  args.push_back("--gtest_filter=Planted.Passes");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  ADD_FAILURE() << "execv: " << errno;
}

// The wait of the support for an answer a stopped kelvrin-mcp never gives
// ends before the test's limit, and the test fails saying what it waited
// for.
TEST(Planted, AWaitForAStoppedServerEndsBeforeTheLimit) {
  Sandbox sb;
  PipedProgram server(ProgramPath("kelvrin-mcp"), {.env = sb.BaseEnv(), .work_dir = sb.work_dir()});
  ASSERT_GT(server.pid(), 0) << server.error();
  NotePid("bounded", server.pid());
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  ASSERT_TRUE(server.WriteAll(kPing));
  auto answer = server.ReadLine(std::chrono::hours(1));
  ASSERT_TRUE(answer.has_value()) << "no answer to a ping from the stopped kelvrin-mcp";
}

// A stopped kelvrin-mcp and a test that waits for it outside the support,
// with no end: one server shares the test's standard error (a pipe the
// guard reads) and process group, the other leads a group of its own.
TEST(Planted, AStoppedServerHangsTheTest) {
  Sandbox sb;
  PipedProgram inheriting(ProgramPath("kelvrin-mcp"), {.env = sb.BaseEnv(), .work_dir = sb.work_dir()});
  ASSERT_GT(inheriting.pid(), 0) << inheriting.error();
  Process apart = sb.Start(ProgramPath("kelvrin-mcp"), {}, {.keep_stdin_open = true});
  NotePid("hang-inheriting", inheriting.pid());
  NotePid("hang-apart", apart.pid());
  ASSERT_EQ(kill(inheriting.pid(), SIGSTOP), 0);
  ASSERT_EQ(kill(apart.pid(), SIGSTOP), 0);
  ASSERT_TRUE(inheriting.WriteAll(kPing));
  char byte;
  [[maybe_unused]] ssize_t n = read(inheriting.out(), &byte, 1);  // never returns
  ADD_FAILURE() << "the stopped server answered";
}

}  // namespace
}  // namespace kelvrin::testing
