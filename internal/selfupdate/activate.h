// Activation of a staged release (launcher link, sidecar metadata, agent
// skill and its links in the agents' homes) and the removal of a managed
// installation. Every step that replaces or removes something first proves
// ownership through the installation's ownership id.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/selfupdate/managed.h"
#include "internal/selfupdate/pending.h"

namespace kelvrin::selfupdate {

// Makes the staged release live. Before anything changes: the new name
// must be free or owned and, when the name changes, the current name owned.
// Then the skill is installed, the activation recorded as pending (see
// pending.h) and finished (finishAutoUpdateActivation). A failure before the
// record leaves the launcher on the old version; a failure after it leaves
// the record, and the next check finishes the activation.
Error activateAutoUpdate(const autoUpdateActivation& a, const autoUpdateConfig& config,
                         const base::Environment& env);

// Everything from the launcher switch on, each step one that can be done
// again after a failure or a kill at any point of it: the new name's
// sidecar, after a change of name the old name's local data (only while
// the new name has no launcher: what is saved once it can run is never
// removed), the launcher switch, the record of a forced move, the removal
// of the other owned skills, of the old name's launcher, versions and
// sidecar (the sidecar last: it proves the rest ours), the deprecation
// message; then the pending record goes. Until
// the launcher is switched, a name taken by another installation or a
// staged release that is gone ends the activation (its record goes).
Error finishAutoUpdateActivation(const autoUpdateActivation& a, const autoUpdateConfig& config,
                                 const base::Environment& env);
// Finishes the installation's pending activation: nullopt when none is
// pending, else how its finish went.
std::optional<Error> finishPendingAutoUpdate(const autoUpdateConfig& config, const base::Environment& env);

// For tests: an activation that stops, as if killed, after `steps` steps
// of its finish (kAutoUpdateFinishSteps: all of them, the removal of the
// pending record the last).
inline constexpr size_t kAutoUpdateFinishSteps = 10;
Error activateAutoUpdateUpTo(const autoUpdateActivation& a, const autoUpdateConfig& config,
                             const base::Environment& env, size_t steps);

bool ownedAutoUpdateName(const std::string& name, const autoUpdateConfig& config);
// The name the running installation goes by: the name of its executable
// when the installation owns a launcher of that name, else "kelvrin".
std::string installedAutoUpdateName(const autoUpdateConfig& config);
bool autoUpdateNameAvailable(const std::string& name, const autoUpdateConfig& config);

// A release of the installation: the command name it goes live under and
// its version.
struct autoUpdateRelease {
  std::string name;
  std::string version;
};
// The release that is live, which a check compares a manifest with: the
// one a pending activation makes live; else the one the launcher of the
// name the installation goes by leads to (its version folder in the
// install tree); else, where that launcher leads nowhere in the tree (it
// is missing or was put elsewhere), the version folder under that name
// that the running executable is in. None where the installation no
// longer owns that name (it was uninstalled, or renamed away from this
// program), the pending record cannot be read, or none of them tells.
std::optional<autoUpdateRelease> liveAutoUpdateRelease(const autoUpdateConfig& config);
// Whether the launcher of `name` leads to the version folder `version` of
// that name (the folder itself, wherever the launcher's links go): that
// folder is live and is never removed or replaced.
bool autoUpdateVersionLive(const autoUpdateConfig& config, const std::string& name, const std::string& version);

Error replaceAutoUpdateLauncher(const std::string& versionDir, const std::string& name,
                                const autoUpdateConfig& config);
Error installAutoUpdateSkill(const std::string& versionDir, const std::string& skill,
                             const autoUpdateConfig& config, const base::Environment& env);

struct SkillOwnership {
  bool owned = false;
  bool exists = false;
};
SkillOwnership managedAutoUpdateSkill(const std::string& path, const std::string& skill,
                                      const autoUpdateConfig& config);

Error replaceAutoUpdateSkillPath(const std::string& source, const std::string& dest);
Error copyAutoUpdateTree(const std::string& source, const std::string& dest);

// The agents' home folders: CLAUDE_CONFIG_DIR, CODEX_HOME and
// XDG_CONFIG_HOME's opencode where set, else their places under HOME.
std::vector<std::string> autoUpdateAgentHomes(const base::Environment& env);
void linkAutoUpdateSkillToDetectedAgents(const std::string& skill, const std::string& installed,
                                         const autoUpdateConfig& config, const base::Environment& env);
bool sameAutoUpdatePath(const std::string& a, const std::string& b);

// Sweeps what skill copies and removals cut short left in the skill
// folders (trustedfs::SweepLeftovers: this user's folders, last changed at
// or before `changed_by`).
void sweepAutoUpdateSkillLeftovers(Clock::time_point changed_by, const autoUpdateConfig& config,
                                   const base::Environment& env);
Error removeOtherOwnedAutoUpdateSkills(const std::string& keep, const autoUpdateConfig& config,
                                       const base::Environment& env);
Error removeOwnedAutoUpdateName(const std::string& name, const autoUpdateConfig& config);

Error uninstallAutoUpdate(const base::Environment& env);
Error removeAutoUpdateInstallation(const autoUpdateConfig& config, const base::Environment& env);

}  // namespace kelvrin::selfupdate
