// The updater's sweep: what runs that were killed or failed left of the
// updater's temporaries, removed once stale.
#pragma once

#include "internal/base/environment.h"
#include "internal/selfupdate/managed.h"

namespace kelvrin::selfupdate {

// Sweeps the updater's temporaries kTempStale old or older
// (trustedfs::SweepLeftovers): downloads and replaced files of the state
// folder, unpacked releases of the staging folder, the launchers'
// metadata files being replaced, and what skill copies and removals cut
// short left in the skill folders (sweepAutoUpdateSkillLeftovers).
void sweepStaleAutoUpdateTemps(Clock::time_point now, const autoUpdateConfig& config, const base::Environment& env);

}  // namespace kelvrin::selfupdate
