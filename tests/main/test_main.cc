// The entry of every test program. A program started as a background job of
// a non-interactive shell inherits SIGINT and SIGQUIT ignored, and a caller
// may leave any signal ignored or blocked; the tests of signal handling, and
// the children the tests start, are written for the defaults, so each test
// program begins with them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/default_signals.h"

int main(int argc, char** argv) {
  kelvrin::testing::DefaultSignals();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
