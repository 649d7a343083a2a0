// Evidence verification: checks that reported evidence belongs to exactly
// one plan, app and implementation revision, that every check is
// well-formed, fresh and from an admissible source, and grades it.
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/onboarding/documents.h"

namespace kelvrin::onboarding {

// Seconds a check may lie after the moment of verification, and before it.
inline constexpr int64_t kMaxFutureSeconds = 300;
inline constexpr int64_t kMaxAgeSeconds = 7 * 24 * 3600;

// A moment as Unix seconds and the nanoseconds past them (0 to 999999999).
struct UnixTime {
  UnixTime(int64_t s = 0, int64_t ns = 0) : seconds(s), nanos(ns) {}  // NOLINT: whole seconds convert
  int64_t seconds;
  int64_t nanos;
};

// The system clock at its full precision.
UnixTime UnixNow();

// Verifies `evidence` against `plan` (and the provisioning `state` when not
// null) at the moment `now`, compared at full precision with each check's
// time. Evidence and state are taken by value: notes are dropped and unrun
// checks emptied in the report.
Error verify(const Plan& plan, Evidence evidence, const State* state, UnixTime now, Verification& report);

}  // namespace kelvrin::onboarding
