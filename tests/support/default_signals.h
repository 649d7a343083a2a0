// A clean start of signal handling, for a test program and for the children
// the tests start: every signal handled by default, none blocked.
#pragma once

#include <signal.h>

namespace kelvrin::testing {

// Safe between fork and exec (only system calls).
inline void DefaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace kelvrin::testing
