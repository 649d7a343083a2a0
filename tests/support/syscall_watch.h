// Stopping or killing a program of a test just after it returns from one
// system call, from a tracer process of its own (ptrace), so that a test
// sees what a program leaves at that moment as a user would: killed there,
// or stopped there (Ctrl-Z) and continued later with SIGCONT.
//
//   auto p = sb.Start(kelvrin, args, {.keep_stdin_open = true});  // waits on its input
//   testing::SyscallWatch watch(p.pid(), testing::InPlaceMark(), testing::AtSyscall::kStop);
//   if (std::string why = watch.Attached(); !why.empty()) GTEST_SKIP() << why;  // refused here
//   p.Write(input); p.CloseStdin();
//   ASSERT_TRUE(watch.Done());   // stopped just after the call
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/process.h"

namespace kelvrin::testing {

// A system call to watch for: its number, the arguments given, and the
// first byte of the buffer its second argument points to, where given.
struct SyscallMatch {
  long nr = -1;
  std::optional<uint64_t> args[6] = {};
  std::optional<unsigned char> first_byte{};
};

// The mark of a write in place: one NUL byte written at offset 0.
SyscallMatch InPlaceMark();

// What is done to the program once it returned from the call.
enum class AtSyscall {
  kKill,  // SIGKILL
  kStop,  // SIGSTOP, and it is left stopped (SIGCONT goes on)
};

class SyscallWatch {
 public:
  // Traces the main thread of `pid` from a process of its own, up to the
  // return from the first call that matches.
  SyscallWatch(pid_t pid, const SyscallMatch& match, AtSyscall then);
  ~SyscallWatch();
  SyscallWatch(const SyscallWatch&) = delete;
  SyscallWatch& operator=(const SyscallWatch&) = delete;

  // "" once the program is traced; else why not: "ptrace is refused
  // here: <reason>" (a test then skips), or the program ended first.
  std::string Attached();
  // True once the program returned from the call and was killed or is
  // stopped; false when it ended first or `within` ran out.
  bool Done(std::chrono::milliseconds within = kWait);

 private:
  char next(std::chrono::milliseconds within);
  pid_t pid_;
  AtSyscall then_;
  pid_t tracer_ = -1;
  int from_tracer_ = -1;
  std::string attached_;
  bool asked_ = false;
};

}  // namespace kelvrin::testing
