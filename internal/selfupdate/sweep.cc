// The updater's sweep of what runs that ended early left behind.
#include "internal/selfupdate/sweep.h"

#include <functional>
#include <string_view>

#include "internal/selfupdate/activate.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/side_names.h"

namespace kelvrin::selfupdate {

void sweepStaleAutoUpdateTemps(Clock::time_point now, const autoUpdateConfig& c, const base::Environment& env) {
  // Removes from `dir` the files (or, with `folders`, the folders) that
  // `named` takes for temporaries of the updater, older than kTempStale.
  auto sweep = [&](const trustedfs::Folder& dir, bool folders, std::function<bool(std::string_view)> named) {
    (void)trustedfs::SweepLeftovers(dir,
                                    {.named = std::move(named), .folders = folders, .changed_by = now - kTempStale});
  };
  sweepAutoUpdateSkillLeftovers(now - kTempStale, c, env);
  auto state = openAutoUpdateState(c, false);
  if (!state.ok()) return;
  // Downloads, and the files the updater replaces whole there, left by a
  // run that ended before it could remove them.
  sweep(*state, false, [&](std::string_view name) {
    return trustedfs::IsTempName(name, kDownloadPrefix, kDownloadSuffix) || !trustedfs::TempNameOf(name).empty();
  });
  auto staging = state->Sub("versions");
  if (staging.ok()) {
    sweep(*staging, true, [&](std::string_view name) { return trustedfs::IsTempName(name, kUnpackPrefix); });
  }
  // The temporary files of the launchers' metadata, which is replaced
  // whole beside the launchers; nothing else of the folder is touched.
  if (auto bin = trustedfs::Folder::Open(c.launcherDir); bin.ok()) {
    sweep(*bin, false,
          [&](std::string_view name) { return trustedfs::TempNameOf(name).ends_with(".kelvrin-update"); });
  }
}

}  // namespace kelvrin::selfupdate
