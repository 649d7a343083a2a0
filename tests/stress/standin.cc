// A stand-in test program for the stress script's own checks: three quick
// tests, and a fault planted through the environment.
//
//   STANDIN_RUNS=FOLDER   each run (a listing of the tests is not one) takes
//                         the next number, 1, 2, ..., by making FOLDER/run.N
//   STANDIN_FAULT=KIND    the fault, in the runs from number
//                         STANDIN_FAULT_FROM on (default 1; 0: the listing
//                         too), of the program whose file name is
//                         STANDIN_FAULTY (default: any):
//     abort-at-exit         the tests pass, then the program aborts as it ends
//     exit-before           the program exits 0 before it runs any test
//     fork-returns          Quick.One forks a child that returns into the
//                           test runner, as the parent waits for it
//     fail                  Quick.Two fails
//     listed-only           a listing names one more test, Quick.OnlyListed,
//                           which no run has
//   STANDIN_PAUSE_MS=N    each test sleeps N ms first, so that a run
//                         outlasts a short stress run
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::string Variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// This run's number, 1 for the first.
int TakeRunNumber() {
  const std::string folder = Variable("STANDIN_RUNS");
  if (folder.empty()) return 1;
  for (int n = 1;; ++n) {
    const std::string mark = folder + "/run." + std::to_string(n);
    int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      return n;
    }
    if (errno != EEXIST) return n;
  }
}

// The fault planted in this run of this program, or "".
std::string FaultOf(const char* program, int run) {
  const std::string faulty = Variable("STANDIN_FAULTY");
  const char* slash = std::strrchr(program, '/');
  if (!faulty.empty() && faulty != (slash ? slash + 1 : program)) return "";
  const std::string from = Variable("STANDIN_FAULT_FROM");
  if (run < (from.empty() ? 1 : std::atoi(from.c_str()))) return "";
  return Variable("STANDIN_FAULT");
}

void Pause() {
  const std::string ms = Variable("STANDIN_PAUSE_MS");
  if (!ms.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms.c_str())));
}

bool fail_two = false;
bool fork_returns = false;

// Aborts the program as its static objects are destroyed, after main
// returned, when armed.
struct AbortAtExit {
  bool armed = false;
  ~AbortAtExit() {
    if (armed) std::abort();
  }
} abort_at_exit;

TEST(Quick, One) {
  Pause();
  if (!fork_returns) return;
  const pid_t child = fork();
  if (child <= 0) return;
  int status = 0;
  waitpid(child, &status, 0);
}
TEST(Quick, Two) {
  Pause();
  EXPECT_FALSE(fail_two) << "the planted failure";
}
TEST(Quick, Three) { Pause(); }

class OnlyListed : public ::testing::Test {
  void TestBody() override {}
};

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  const std::string fault = FaultOf(argv[0], listing ? 0 : TakeRunNumber());
  if (fault == "listed-only" && listing) {
    ::testing::RegisterTest("Quick", "OnlyListed", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new OnlyListed; });
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (fault == "exit-before") return 0;
  fail_two = fault == "fail";
  fork_returns = fault == "fork-returns";
  abort_at_exit.armed = fault == "abort-at-exit";
  return RUN_ALL_TESTS();
}
