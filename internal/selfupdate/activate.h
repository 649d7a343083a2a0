// Activation of a staged release (launcher link, sidecar metadata, agent
// skill and its links in the agents' homes) and the removal of a managed
// installation. Every step that replaces or removes something first proves
// ownership through the installation's ownership id.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/selfupdate/managed.h"

namespace kelvrin::selfupdate {

Error activateAutoUpdate(const std::string& versionDir, const std::string& binaryName,
                         const std::string& skillName, const std::string& currentName,
                         const autoUpdateConfig& config, const base::Environment& env);

bool ownedAutoUpdateName(const std::string& name, const autoUpdateConfig& config);
bool autoUpdateNameAvailable(const std::string& name, const autoUpdateConfig& config);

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

Error removeOtherOwnedAutoUpdateSkills(const std::string& keep, const autoUpdateConfig& config,
                                       const base::Environment& env);
Error removeOwnedAutoUpdateName(const std::string& name, const autoUpdateConfig& config);

Error uninstallAutoUpdate(const base::Environment& env);
Error removeAutoUpdateInstallation(const autoUpdateConfig& config, const base::Environment& env);

}  // namespace kelvrin::selfupdate
