// A lowered limit of this process for as long as one lives: every program
// the test starts meanwhile takes the limit at its start.
#pragma once

#include <sys/resource.h>

namespace kelvrin::testing {

class ProcessLimit {
 public:
  // `resource` as setrlimit names it (RLIMIT_STACK, RLIMIT_NOFILE, ...); the
  // hard limit stays as it was.
  ProcessLimit(int resource, rlim_t value) : resource_(resource) {
    getrlimit(resource_, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = value;
    set_ = setrlimit(resource_, &lowered) == 0;
  }
  ~ProcessLimit() { setrlimit(resource_, &saved_); }
  ProcessLimit(const ProcessLimit&) = delete;
  ProcessLimit& operator=(const ProcessLimit&) = delete;
  // False when the limit could not be lowered.
  bool set() const { return set_; }

 private:
  int resource_;
  rlimit saved_{};
  bool set_ = false;
};

}  // namespace kelvrin::testing
