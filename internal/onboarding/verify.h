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

// Verifies `evidence` against `plan` (and the provisioning `state` when not
// null) at `now_unix` seconds UTC. Evidence and state are taken by value:
// notes are dropped and unrun checks emptied in the report.
Error verify(const Plan& plan, Evidence evidence, const State* state, int64_t now_unix,
             Verification& report);

}  // namespace kelvrin::onboarding
