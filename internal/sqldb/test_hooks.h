// Hooks that let a test wait for what the engine does on threads the test
// does not run: an allocation counted against a budget, a progress call of
// a running statement, an interrupt of the watchdog.
//
// They are the process's own (the engine calls them from wherever it runs,
// with nothing passed down), so they all take one form: a plain function
// (nullptr: none) that the engine reads from an atomic without a lock on
// each event, set by its Set...HookForTest while nothing that calls it
// runs; a test keeps what the hook records in its own globals. A hook that
// can be passed down to the call it watches is a std::function member of
// that call's options instead (trustedfs::AtomicWriteOptions, config::Config).
#pragma once

namespace kelvrin::sqldb {

// Called at each allocation counted against a budget, before it is made.
// Set it while no budget is in use.
void SetAllocationHookForTest(void (*hook)());

// Called at each progress call of a running statement (every thousand steps
// of its program, the first soon after it starts). Set it while no
// statement runs.
void SetProgressHookForTest(void (*hook)());

// Called on the watchdog's thread after each interrupt it makes. Set it
// while nothing is watched.
void SetInterruptHookForTest(void (*hook)());

}  // namespace kelvrin::sqldb
