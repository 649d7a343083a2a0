// The entry of every test program. A program started as a background job of
// a non-interactive shell inherits SIGINT and SIGQUIT ignored, and a caller
// may leave any signal ignored or blocked; the tests of signal handling, and
// the children the tests start, are written for the defaults, so each test
// program begins with them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
