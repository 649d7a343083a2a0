// The time limit of the test this program runs, and the end of every wait
// of the test support.
//
// test_guard, which runs every test of the build (cmake/testing.cmake),
// ends a test at its time limit and tells the program when that comes.
// Every wait of the support ends a tenth of the limit before it, however
// long its caller asked for: a wait for what never comes (an answer of a
// stopped server, one more of a count that is wrong) then fails the test
// with the caller's own message about what it waited for, while the test
// still has the time to end; the guard's limit only ends what waits
// outside the support. A program run without the guard (by hand, or by
// scripts/stress.sh, which cuts a silent run itself) has no limit: its
// waits last as asked.
#pragma once

#include <chrono>

namespace kelvrin::testing {

// When the support's waits end: a tenth of the test's limit before it
// (steady_clock is the system's monotonic clock, which the guard reads
// too); time_point::max() without a limit.
std::chrono::steady_clock::time_point WaitsEnd();

// `wanted`, shortened so that a wait of it from now ends by WaitsEnd(). The
// first wait that starts with no time left says so on standard error.
std::chrono::milliseconds Bounded(std::chrono::milliseconds wanted);

}  // namespace kelvrin::testing
