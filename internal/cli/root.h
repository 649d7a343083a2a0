// The root of kelvrin's command tree: the persistent options every command
// shares (rootFlags), the pre-run step that runs before every command, the
// program run (Execute) with its post-processing of failures, and the small
// commands defined with the root (version, uninstall).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cli/output.h"
#include "internal/cli/terminal.h"
#include "internal/command/command.h"
#include "internal/command/writer.h"

namespace kelvrin::client {
class Client;
}

namespace kelvrin::cli {

// Where --deliver sends a successful command's output.
struct DeliverSink {
  std::string Scheme;  // "stdout", "file" or "webhook"
  std::string Target;  // "", the file path or the URL
};

// The values of the root's persistent options. Execute makes one per
// process and hands it by reference to every command constructor; commands
// read it when they run, after the command line has been parsed.
struct rootFlags {
  bool asJSON = false;               // --json, --agent
  bool compact = false;              // --compact, --agent
  bool csv = false;                  // --csv
  bool plain = false;                // --plain
  bool quiet = false;                // --quiet
  bool dryRun = false;               // --dry-run
  bool noCache = false;              // --no-cache
  bool noInput = false;              // --no-input, --agent
  bool idempotent = false;           // --idempotent
  bool ignoreMissing = false;        // --ignore-missing
  bool yes = false;                  // --yes, --agent
  bool agent = false;                // --agent
  bool allowPartialFailure = false;  // --allow-partial-failure
  std::string selectFields;          // --select
  std::string configPath;            // --config
  std::string baseURL;               // --base-url
  std::string profileName;           // --profile
  std::string deliverSpec;           // --deliver
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);  // --timeout
  double rateLimit = 0;                                          // --rate-limit
  std::chrono::nanoseconds maxAge = std::chrono::minutes(30);    // --max-age
  std::string dataSource = "auto";                               // --data-source
  // The captured output of the running command; present only when the sink
  // is a file or a webhook.
  std::shared_ptr<command::StringWriter> deliverBuf;
  DeliverSink deliverSink;
  // The tee (standard output, then deliverBuf) installed as the running
  // command's output writer; kept here so it outlives the command.
  std::shared_ptr<command::Writer> deliverTee;

  // The options that shape output (part of every printer's input).
  OutputOptions outputOptions() const;

  // The API client for this run: the configuration of --config (else
  // KELVRIN_CONFIG, else the default path) with --timeout, --rate-limit,
  // --dry-run and --no-cache. A configuration that cannot be loaded is a
  // status-10 error. Include internal/client/client.h to call it.
  Result<client::Client> newClient() const;
  // Prints a value through the output pipeline on the command's output.
  Error printJSON(command::Command& cmd, const nlohmann::json& value) const;
  Error printJSON(command::Command& cmd, const nlohmann::ordered_json& value) const;
  // A plain aligned table on the command's output (cells separated by at
  // least two blanks); under --json it prints nothing and fails.
  Error printTable(command::Command& cmd, const std::vector<std::string>& headings,
                   const std::vector<std::vector<std::string>>& rows) const;
};

// Builds the root command `kelvrin` with its 24 persistent options, its
// pre-run step and the whole command tree. Executes nothing; the MCP server
// calls it with a fresh rootFlags only to walk the tree.
std::unique_ptr<command::Command> newRootCmd(rootFlags& flags);

// Runs the program with the arguments after the program name and returns the
// command's error (possibly wrapped; a cliError in it carries the status).
Error Execute(const std::vector<std::string>& args);

// True when the message begins with one of the parser's usage-error texts.
bool isCommandUsageError(const Error& err);

// The closest option name of the command (its own options, then inherited
// ones) to a mistyped option, or "".
std::string suggestFlag(std::string_view typed, command::Command& cmd);

// Edit distance of two byte strings (insert, delete, substitute cost 1).
int levenshteinDistance(std::string_view a, std::string_view b);

std::unique_ptr<command::Command> newVersionCmd();
std::unique_ptr<command::Command> newProfileCmd(rootFlags& flags);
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
Error renderWhich(command::Command& cmd, const rootFlags& flags, const std::vector<whichMatch>& matches);
std::unique_ptr<command::Command> newWhichCmd(rootFlags& flags);
// `api [interface]`: the hidden children of the root and their commands.
std::unique_ptr<command::Command> newAPICmd(rootFlags& flags);
// `agent-context` keeps the root to describe the tree it belongs to.
std::unique_ptr<command::Command> newAgentContextCmd(command::Command& root);
// The agent-context document of a tree, and the entries of a command's
// children (sorted by name, agent-context left out, hidden ones included).
nlohmann::ordered_json buildAgentContext(command::Command& root);
nlohmann::ordered_json collectAgentCommands(command::Command& cmd);
std::unique_ptr<command::Command> newUninstallCmd();

// The run function of every command group invoked without a subcommand:
// help for people, a machine-readable error under --json. `flags` may be null.
command::RunFunc parentNoSubcommandRunE(rootFlags* flags);

// True when a boolean annotation's value, trimmed and lower-cased, is
// "true", "1" or "yes".
bool annotationIsTrue(const command::Command& cmd, std::string_view key);

// Hooks of the self-update subsystem that the entry, Execute and uninstall
// call. This build carries no update settings: no executable is a managed
// installation, so the deprecation notice and the background check never
// happen.
bool RunAutoUpdateHelper(const std::vector<std::string>& args);
void printAutoUpdateDeprecation(command::Writer& w);
void runAutoUpdate();
Error uninstallAutoUpdate();

}  // namespace kelvrin::cli
