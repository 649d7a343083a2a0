// The root of kelvrin's command tree: the persistent options every command
// shares (rootFlags), the pre-run step that runs before every command, the
// program run (Execute) with its post-processing of failures, and the small
// commands defined with the root (version, uninstall).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/groups.h"
#include "internal/command/command.h"
#include "internal/command/writer.h"

namespace kelvrin::client {
class Client;
}

namespace kelvrin::cli {

// Builds the root command `kelvrin` with its 24 persistent options, its
// pre-run step and the whole command tree. Executes nothing; the MCP server
// calls it with a fresh rootFlags only to walk the tree.
std::unique_ptr<command::Command> newRootCmd(cmdcore::rootFlags& flags);

// Runs the program with the arguments after the program name, under the
// environment the program started with, and returns the command's error
// (possibly wrapped; a cliError in it carries the status).
Error Execute(const std::vector<std::string>& args, const base::Environment& env);

// The closest option name of the command (its own options, then inherited
// ones) to a mistyped option, or "".
std::string suggestFlag(std::string_view typed, command::Command& cmd);

// Edit distance of two byte strings (insert, delete, substitute cost 1).
int levenshteinDistance(std::string_view a, std::string_view b);

std::unique_ptr<command::Command> newVersionCmd();
std::unique_ptr<command::Command> newProfileCmd(cmdcore::rootFlags& flags);
// The capability finder: its index, scoring, ranking and rendering.
struct whichEntry {
  std::string command;
  std::string description;
  std::string group;
  std::string why_it_matters;
};
struct whichMatch {
  whichEntry entry;
  int score = 0;
};
const std::vector<whichEntry>& whichIndex();
int whichScoreEntry(const whichEntry& e, std::string_view normalisedQuery, const std::vector<std::string>& words);
std::vector<whichMatch> rankWhich(const std::vector<whichEntry>& index, std::string_view query, int limit);
Error renderWhich(command::Command& cmd, const cmdcore::rootFlags& flags, const std::vector<whichMatch>& matches);
std::unique_ptr<command::Command> newWhichCmd(cmdcore::rootFlags& flags);
// `api [interface]`: the hidden children of the root and their commands.
std::unique_ptr<command::Command> newAPICmd(cmdcore::rootFlags& flags);
// `agent-context` keeps the root to describe the tree it belongs to.
std::unique_ptr<command::Command> newAgentContextCmd(command::Command& root, const base::Environment& env);
// The agent-context document of a tree, and the entries of a command's
// children (sorted by name, agent-context left out, hidden ones included).
nlohmann::ordered_json buildAgentContext(command::Command& root, const base::Environment& env);
nlohmann::ordered_json collectAgentCommands(command::Command& cmd);
std::unique_ptr<command::Command> newUninstallCmd(cmdcore::rootFlags& flags);

// Hooks of the self-update subsystem that the entry, Execute and uninstall
// call. This build carries no update settings: no executable is a managed
// installation, so the deprecation notice and the background check never
// happen.
// RunAutoUpdateHelper: the exit status of a hidden verb that ran (its error,
// if any, written to standard error as "Error: ..."), or nothing when `args`
// are an ordinary command line.
std::optional<int> RunAutoUpdateHelper(const std::vector<std::string>& args, const base::Environment& env);
void printAutoUpdateDeprecation(command::Writer& w, const base::Environment& env);
void runAutoUpdate(const base::Environment& env);
Error uninstallAutoUpdate(const base::Environment& env);

}  // namespace kelvrin::cli
