// The `skill` group: prints the bundled SKILL.md or writes it into the skill
// directories of the coding agents on the machine (Claude Code, Codex CLI,
// Cursor) as <skills dir>/kelvrin/SKILL.md.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::setup {

struct skillTarget {
  std::string agent;  // "claude", "codex", "cursor" or "custom"
  std::string dir;    // the agent's skills directory
  std::string note;
};

// An environment lookup: the value, or "" when unset.
using EnvLookup = std::function<std::string(const char*)>;

// claude, codex and cursor, in this order, under the home directory
// (CLAUDE_CONFIG_DIR and CODEX_HOME, when non-empty, replace .claude and
// .codex; "skills" is appended either way).
std::vector<skillTarget> skillTargets(const std::string& home, const EnvLookup& env);

std::unique_ptr<command::Command> newSkillCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newSkillInstallCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::setup
