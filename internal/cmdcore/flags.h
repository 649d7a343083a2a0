// The values of the root's persistent options that every command reads: the
// output shape, the client settings, the local-data switches and --deliver.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/base/environment.h"
#include "internal/base/error.h"
#include "internal/command/command.h"
#include "internal/command/writer.h"
#include "internal/output/deliver.h"
#include "internal/output/output.h"

namespace kelvrin::client {
class Client;
}
namespace kelvrin::config {
struct Config;
}

namespace kelvrin::cmdcore {

// The values of the root's persistent options and the process's environment.
// Execute makes one per process and hands it by reference to every command
// constructor; commands read it when they run, after the command line has
// been parsed.
struct rootFlags {
  // The environment the program started with, read once by its entry.
  base::Environment env;
  bool noColor = false;        // --no-color, and --agent unless --no-color was given
  bool humanFriendly = false;  // --human-friendly
  // --base-url trimmed, set by the pre-run once it is checked; the
  // configuration applies it last.
  std::string baseURLOverride;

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
  output::DeliverSink deliverSink;
  // The tee (standard output, then deliverBuf) installed as the running
  // command's output writer; kept here so it outlives the command.
  std::shared_ptr<command::Writer> deliverTee;

  // The options that shape output (part of every printer's input).
  output::OutputOptions outputOptions() const;
  // Colour is on: --human-friendly, no --no-color, NO_COLOR unset or empty,
  // TERM not "dumb", standard output a terminal.
  bool colorEnabled() const;

  // The configuration of --config (else KELVRIN_CONFIG, else the default
  // path) under this environment and --base-url. Include
  // internal/config/config.h to call it.
  Result<std::shared_ptr<config::Config>> loadConfig() const;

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

}  // namespace kelvrin::cmdcore
