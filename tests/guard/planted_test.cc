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

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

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
